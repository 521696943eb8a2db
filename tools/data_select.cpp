#include "data_select.h"

#include "data_time.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace
{

char upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Glob of '?' (one character) and '*' (any run) against a name, letters in
// either case.
bool glob_match(std::string_view p, std::string_view s)
{
    size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
    while (si < s.size()) {
        if (pi < p.size() && (p[pi] == '?' || upper(p[pi]) == upper(s[si]))) {
            ++pi;
            ++si;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = si;
        } else if (star != std::string_view::npos) {
            pi = star + 1;
            si = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*')
        ++pi;
    return pi == p.size();
}

bool kind_wanted(data_kind_t want, data_kind_t is)
{
    return want == data_kind_t::unknown || want == is;
}

} // namespace

bool select_name_meets(const data_name_t &name, const select_window_t &w)
{
    if (!name.dated || !w.any())
        return true;
    const bool high = name.kind == data_kind_t::high;
    const data_time_t t{name.year, name.month, name.day, high ? name.hour : 0, 0, 0};
    const int64_t a = time_epoch_get(t) * 1000;
    return w.meets(a, a + (high ? 3600000 : 86400000));
}

std::vector<std::string> select_paths_collect(const std::vector<std::string> &paths,
                                              data_kind_t kind, const select_window_t &w, FILE *err,
                                              uint64_t *problems)
{
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    for (const std::string &p : paths) {
        std::error_code ec;
        if (p == "-" || !fs::is_directory(p, ec)) {
            // A file, or something that fails with its own message; one
            // whose name says it cannot hold the window is not read.
            if (p == "-" || select_name_meets(name_parse(p), w))
                files.push_back(p);
            continue;
        }
        std::vector<std::string> found;
        fs::recursive_directory_iterator it(p, fs::directory_options::none, ec);
        const fs::recursive_directory_iterator end;
        while (!ec && it != end) {
            std::error_code fe;
            if (it->is_regular_file(fe)) {
                std::string s = it->path().string();
                const data_name_t n = name_parse(s);
                if (n.dated && kind_wanted(kind, n.kind) && select_name_meets(n, w))
                    found.push_back(std::move(s));
            }
            it.increment(ec);
        }
        if (ec) {
            std::fprintf(err, "%s: cannot walk the directory: %s\n", p.c_str(),
                         ec.message().c_str());
            ++*problems;
        }
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
    }
    return files;
}

bool select_streams_parse(std::string_view list, select_streams_t *out)
{
    select_streams_t s;
    size_t from = 0;
    for (;;) {
        const size_t comma = list.find(',', from);
        const std::string_view one = list.substr(
            from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
        std::vector<std::string> parts;
        for (size_t at = 0;;) {
            const size_t dot = one.find('.', at);
            parts.emplace_back(
                one.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
            if (dot == std::string_view::npos)
                break;
            at = dot + 1;
        }
        std::reverse(parts.begin(), parts.end()); // channel first
        // Only the location may be empty.
        for (size_t i = 0; i < parts.size(); ++i)
            if (parts[i].empty() && i != 1)
                return false;
        for (const std::string &part : parts)
            for (char c : part)
                if (!(c == '?' || c == '*' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                      (c >= 'a' && c <= 'z')))
                    return false;
        if (parts.size() > 4)
            return false;
        s.patterns.push_back(std::move(parts));
        if (comma == std::string_view::npos)
            break;
        from = comma + 1;
    }
    *out = std::move(s);
    return true;
}

bool select_streams_match(const select_streams_t &s, std::string_view network,
                          std::string_view station, std::string_view location,
                          std::string_view channel)
{
    if (s.patterns.empty())
        return true;
    const std::string_view codes[4] = {channel, location, station, network};
    for (const std::vector<std::string> &p : s.patterns) {
        bool all = true;
        for (size_t i = 0; i < p.size() && all; ++i)
            all = glob_match(p[i], codes[i]);
        if (all)
            return true;
    }
    return false;
}
