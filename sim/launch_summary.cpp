#include "launch_summary.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "frame.h"

namespace fs = std::filesystem;

namespace
{

constexpr std::size_t HIGH_HEAD = 14;     // bytes before a high record's samples
constexpr std::size_t HIGH_PER_FREQ = 18; // six channels of a 24-bit sample
constexpr int FREQ_MAX = 50;

// A board second as one ordered number: YYYYMMDDhhmmss.
std::uint64_t second_key(int y, int mo, int d, int h, int mi, int s)
{
    return ((((static_cast<std::uint64_t>(y) * 100 + static_cast<std::uint64_t>(mo)) * 100 +
              static_cast<std::uint64_t>(d)) *
                 100 +
             static_cast<std::uint64_t>(h)) *
                100 +
            static_cast<std::uint64_t>(mi)) *
               100 +
           static_cast<std::uint64_t>(s);
}

bool ends_with(const std::string &s, const char *tail)
{
    const std::string t(tail);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// The recorder's files under root, relative to it, in name order.
std::vector<std::string> data_files(const std::string &root)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec))
            continue;
        const std::string rel = fs::relative(it->path(), root, ec).string();
        if (!ec && (ends_with(rel, ".sec") || ends_with(rel, ".high")))
            out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The bytes of a file from offset on.
std::string tail_of(const std::string &path, std::uint64_t offset)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    in.seekg(static_cast<std::streamoff>(offset));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void sec_seconds(const std::string &text, std::vector<std::uint64_t> &keys, std::uint64_t &lines)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            break; // a torn last line is no line
        int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
        const std::string line = text.substr(pos, nl - pos);
        if (std::sscanf(line.c_str(), "%4d/%2d/%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) == 6)
            keys.push_back(second_key(y, mo, d, h, mi, s));
        ++lines;
        pos = nl + 1;
    }
}

// Walks high records by each one's own freq; stops at one that cannot be.
void high_seconds(const std::string &b, std::vector<std::uint64_t> &keys, std::uint64_t &records)
{
    auto u8 = [&b](std::size_t off) { return static_cast<unsigned char>(b[off]); };
    std::size_t pos = 0;
    while (pos + HIGH_HEAD <= b.size()) {
        const int freq = u8(pos + 12) | u8(pos + 13) << 8;
        if (freq < 1 || freq > FREQ_MAX)
            break;
        const std::size_t len = HIGH_HEAD + HIGH_PER_FREQ * static_cast<std::size_t>(freq);
        if (pos + len > b.size())
            break;
        keys.push_back(second_key(u8(pos) | u8(pos + 1) << 8, u8(pos + 2), u8(pos + 3), u8(pos + 4),
                                  u8(pos + 5), u8(pos + 6)));
        ++records;
        pos += len;
    }
}

// Seconds of `sent` missing from `written` up to the last written.
std::uint64_t missing(const std::vector<std::uint64_t> &sent, std::vector<std::uint64_t> written)
{
    if (written.empty())
        return 0;
    std::sort(written.begin(), written.end());
    written.erase(std::unique(written.begin(), written.end()), written.end());
    std::uint64_t n = 0;
    for (const std::uint64_t k : sent)
        if (k <= written.back() && !std::binary_search(written.begin(), written.end(), k))
            ++n;
    return n;
}

// The seconds of the good frames among the first n the board sent that
// the recorder has to write, each once. It begins with the first record
// published after its first step that sees a valid board time: the frames
// of the delivery that brought that time, and those that came within two
// of its 10 ms steps, it may skip.
std::vector<std::uint64_t> sent_seconds(const sim_config &cfg, const sim_board &board,
                                        std::uint64_t n)
{
    const auto slack =
        static_cast<std::uint64_t>(cfg.burst) + static_cast<std::uint64_t>(cfg.rate * 0.02);
    std::vector<std::uint64_t> out;
    std::uint64_t first = UINT64_MAX; // the first frame with a valid board time
    sim_frame_t f{};
    for (std::uint64_t i = 0; i < n; ++i) {
        if (!board.frame(i, f))
            break;
        const int year = static_cast<std::int16_t>(f[SIM_OFF_YEAR] | f[SIM_OFF_YEAR + 1] << 8);
        // The daemon takes no frame without the start mark or with year 0.
        if (f[SIM_OFF_MARK] != SIM_FRAME_MARK || year == 0)
            continue;
        std::uint32_t msec = 0;
        for (int k = 3; k >= 0; --k)
            msec = msec << 8 | f[SIM_OFF_MSEC + static_cast<std::size_t>(k)];
        if (first == UINT64_MAX && (f[SIM_OFF_FLAGS] & 7) == 7 && msec < 1000)
            first = i;
        if (first != UINT64_MAX && i >= first + slack)
            out.push_back(second_key(year, f[SIM_OFF_MONTH], f[SIM_OFF_DAY], f[SIM_OFF_HOUR],
                                     f[SIM_OFF_MINUTE], f[SIM_OFF_SECOND]));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

} // namespace

launch_data_mark launch_data_mark_take(const std::string &root)
{
    launch_data_mark m;
    for (const auto &rel : data_files(root)) {
        std::error_code ec;
        const auto size = fs::file_size(fs::path(root) / rel, ec);
        if (!ec)
            m[rel] = size;
    }
    return m;
}

launch_summary launch_summary_make(const std::string &root, const launch_data_mark &before,
                                   const sim_status &st, const sim_config &cfg)
{
    const sim_board board(cfg);
    launch_summary s;
    s.sent = st.queued.load();
    s.fetched = st.fetched.load();
    std::vector<std::uint64_t> sec_keys;
    std::vector<std::uint64_t> high_keys;
    for (const auto &rel : data_files(root)) {
        const auto it = before.find(rel);
        const std::uint64_t from = it == before.end() ? 0 : it->second;
        const std::string added = tail_of((fs::path(root) / rel).string(), from);
        if (added.empty())
            continue;
        s.files.push_back(rel);
        if (ends_with(rel, ".sec"))
            sec_seconds(added, sec_keys, s.sec_lines);
        else
            high_seconds(added, high_keys, s.high_records);
    }
    const std::vector<std::uint64_t> sent = sent_seconds(cfg, board, s.sent);
    s.sec_lost = missing(sent, std::move(sec_keys));
    s.high_lost = missing(sent, std::move(high_keys));
    return s;
}

std::string launch_summary_text(const launch_summary &s, const launch_options &o)
{
    std::string t = "summary of the run\n";
    t += "  frames         " + std::to_string(s.sent) + " sent by the board, " +
         std::to_string(s.fetched) + " fetched by the daemon\n";
    t += "  written        " + std::to_string(s.sec_lines) + " sec lines, " +
         std::to_string(s.high_records) + " high records\n";
    t += "  records lost   " + std::to_string(std::max(s.sec_lost, s.high_lost));
    if (s.sec_lost != 0 || s.high_lost != 0)
        t += " (sec files " + std::to_string(s.sec_lost) + ", high files " +
             std::to_string(s.high_lost) + ")";
    t += "\n";
    if (s.sec_lines == 0 && s.fetched != 0 && s.high_records < 60)
        t += "                 (the recorder writes sec lines 60 and high records 10 at a\n"
             "                 time, and what is pending when it is stopped)\n";
    if (o.data.empty())
        t += "  data           on a scratch tmpfs, gone with the run (--data DIR keeps it)\n";
    else
        t += "  data           " + o.data + "\n";
    constexpr std::size_t SHOWN = 4;
    for (std::size_t i = 0; i < s.files.size() && i < SHOWN; ++i)
        t += "                   " + s.files[i] + "\n";
    if (s.files.size() > SHOWN)
        t += "                   and " + std::to_string(s.files.size() - SHOWN) + " more\n";
    t += "  observations   " + o.out + "\n";
    return t;
}
