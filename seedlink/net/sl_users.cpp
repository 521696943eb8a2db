#include "sl_users.h"

#include <crypt.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr std::string_view RIGHTS[] = {"status"};

// A hash for unknown names, made once: their check costs what a real one does.
const std::string &dummy_hash()
{
    static const std::string h = [] {
        std::string out, err;
        if (!sl_users_hash("tarvik-seedlink unknown user", &out, &err))
            out.clear();
        return out;
    }();
    return h;
}

bool pattern_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '*' || c == '?';
}

std::vector<std::string_view> split(std::string_view list, char sep)
{
    std::vector<std::string_view> v;
    if (list.empty())
        return v;
    for (;;) {
        const size_t at = list.find(sep);
        v.push_back(list.substr(0, at));
        if (at == std::string_view::npos)
            return v;
        list.remove_prefix(at + 1);
    }
}

std::string upper(std::string_view s)
{
    std::string u(s);
    for (char &c : u)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return u;
}

std::string join(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &x : v) {
        if (!s.empty())
            s += ',';
        s += x;
    }
    return s;
}

// Writes all of text to fd; the errno of a failure, else 0.
int write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

} // namespace

bool sl_user_name_ok(std::string_view name)
{
    if (name.empty() || name.size() > SL_USER_NAME_MAX)
        return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

std::optional<std::vector<std::string>> sl_user_streams_parse(std::string_view list,
                                                              std::string *err)
{
    std::vector<std::string> v;
    for (std::string_view p : split(list, ',')) {
        const size_t colon = p.find(':');
        const std::string_view sta = p.substr(0, colon);
        const std::string_view stream =
            colon == std::string_view::npos ? std::string_view("*") : p.substr(colon + 1);
        bool ok = !sta.empty() && !stream.empty() && stream.find(':') == std::string_view::npos;
        for (char c : sta)
            ok = ok && pattern_char(c);
        for (char c : stream)
            ok = ok && pattern_char(c);
        if (!ok) {
            *err = "stream pattern '" + std::string(p) +
                   "': NET_STA or NET_STA:LOC_B_S_SS, of letters, digits, '_', '-', '*' and '?'";
            return std::nullopt;
        }
        v.push_back(upper(p));
    }
    return v;
}

std::optional<std::vector<std::string>> sl_user_rights_parse(std::string_view list,
                                                             std::string *err)
{
    std::vector<std::string> v;
    for (std::string_view r : split(list, ',')) {
        bool known = false;
        for (std::string_view k : RIGHTS)
            known = known || r == k;
        if (!known) {
            *err = "right '" + std::string(r) + "': the rights are: status";
            return std::nullopt;
        }
        v.emplace_back(r);
    }
    return v;
}

bool sl_users_parse(std::string_view text, const std::string &path, std::vector<sl_user_t> *users,
                    std::string *err)
{
    std::vector<sl_user_t> out;
    unsigned no = 0;
    for (std::string_view line : split(text, '\n')) {
        ++no;
        auto bad = [&](const std::string &why) {
            *err = path + ":" + std::to_string(no) + ": " + why;
            return false;
        };
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        const size_t lead = line.find_first_not_of(" \t");
        if (lead == std::string_view::npos || line[lead] == '#')
            continue;
        // The streams may hold ':' themselves; the name, the hash and the
        // rights never do.
        const size_t c1 = line.find(':');
        const size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
        const size_t c3 = line.rfind(':');
        if (c2 == std::string_view::npos || c3 == c2)
            return bad("not NAME:HASH:STREAMS:RIGHTS");
        sl_user_t u;
        u.name = line.substr(0, c1);
        u.hash = line.substr(c1 + 1, c2 - c1 - 1);
        if (!sl_user_name_ok(u.name))
            return bad("user name '" + u.name + "': 1 to 32 letters, digits, '.', '_' or '-'");
        if (u.hash.size() < 4 || u.hash[0] != '$')
            return bad("user " + u.name + ": the password hash is not in crypt(3) form");
        for (const sl_user_t &o : out)
            if (o.name == u.name)
                return bad("user " + u.name + " again");
        std::string why;
        auto streams = sl_user_streams_parse(line.substr(c2 + 1, c3 - c2 - 1), &why);
        if (!streams)
            return bad("user " + u.name + ": " + why);
        auto rights = sl_user_rights_parse(line.substr(c3 + 1), &why);
        if (!rights)
            return bad("user " + u.name + ": " + why);
        u.streams = std::move(*streams);
        u.rights = std::move(*rights);
        out.push_back(std::move(u));
    }
    *users = std::move(out);
    return true;
}

bool sl_users_load(const std::string &path, std::vector<sl_user_t> *users, std::string *err)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = "users file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *err = "users file " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return sl_users_parse(text, path, users, err);
}

std::string sl_users_format(const std::vector<sl_user_t> &users)
{
    std::string s = "# tarvik-seedlink users: NAME:HASH:STREAMS:RIGHTS (tarvik-seedlink passwd)\n";
    for (const sl_user_t &u : users)
        s += u.name + ":" + u.hash + ":" + join(u.streams) + ":" + join(u.rights) + "\n";
    return s;
}

bool sl_users_save(const std::string &path, const std::vector<sl_user_t> &users, std::string *err)
{
    std::string tmp = path + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) {
        *err = "cannot write beside " + path + ": " + std::strerror(errno);
        return false;
    }
    int e = ::fchmod(fd, 0640) != 0 ? errno : 0;
    // A file that is there keeps its group (the server's), as root edits it.
    struct stat st {
    };
    if (e == 0 && ::stat(path.c_str(), &st) == 0 && ::fchown(fd, st.st_uid, st.st_gid) != 0 &&
        errno != EPERM)
        e = errno;
    if (e == 0)
        e = write_all(fd, sl_users_format(users));
    if (e == 0 && ::fsync(fd) != 0)
        e = errno;
    if (::close(fd) != 0 && e == 0)
        e = errno;
    if (e == 0 && ::rename(tmp.c_str(), path.c_str()) != 0)
        e = errno;
    if (e != 0) {
        ::unlink(tmp.c_str());
        *err = "cannot write " + path + ": " + std::strerror(e);
        return false;
    }
    // The rename itself made lasting.
    const std::string dir = path.find('/') == std::string::npos
                                ? std::string(".")
                                : path.substr(0, std::max<size_t>(1, path.rfind('/')));
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

bool sl_users_hash(std::string_view password, std::string *hash, std::string *err)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) == nullptr) {
        *err = std::string("crypt_gensalt_rn(): ") + std::strerror(errno);
        return false;
    }
    // crypt_data is large (tens of kilobytes): not on the stack.
    auto data = std::make_unique<crypt_data>();
    const std::string pw(password);
    const char *h = crypt_r(pw.c_str(), salt, data.get());
    const int e = errno;
    const bool ok = h != nullptr && h[0] == '$';
    if (ok)
        *hash = h;
    else
        *err = std::string("crypt_r(): ") + std::strerror(e);
    explicit_bzero(data.get(), sizeof *data);
    return ok;
}

const sl_user_t *sl_users_verify(const std::vector<sl_user_t> &users, std::string_view name,
                                 std::string_view password)
{
    const sl_user_t *u = nullptr;
    for (const sl_user_t &x : users)
        if (x.name == name)
            u = &x;
    const std::string &setting = u != nullptr ? u->hash : dummy_hash();
    if (setting.empty() || password.size() > SL_PASSWORD_MAX)
        return nullptr;
    auto data = std::make_unique<crypt_data>();
    const std::string pw(password);
    const char *h = crypt_r(pw.c_str(), setting.c_str(), data.get());
    bool same = h != nullptr && std::strlen(h) == setting.size();
    if (same) {
        unsigned char diff = 0;
        for (size_t i = 0; i < setting.size(); ++i)
            diff |= static_cast<unsigned char>(h[i] ^ setting[i]);
        same = diff == 0;
    }
    explicit_bzero(data.get(), sizeof *data);
    return same ? u : nullptr;
}

sl_access_t sl_user_access(const sl_user_t &u)
{
    sl_access_t a;
    a.user = u.name;
    a.data = true;
    a.all_streams = false;
    a.patterns = u.streams;
    a.status = false;
    for (const std::string &r : u.rights)
        a.status = a.status || r == "status";
    return a;
}
