#include "sl_passwd.h"

#include "sl_users.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr const char *USAGE =
    "usage: tarvik-seedlink passwd FILE USER [--streams LIST] [--rights LIST]\n"
    "       tarvik-seedlink passwd FILE USER --remove\n";

int usage(const std::string &why)
{
    std::fprintf(stderr, "tarvik-seedlink passwd: %s\n%s", why.c_str(), USAGE);
    return 2;
}

int fail(const std::string &why)
{
    std::fprintf(stderr, "tarvik-seedlink passwd: %s\n", why.c_str());
    return 1;
}

// One line from standard input without its line end; false at its end
// before any byte or on a read error.
bool read_line(std::string *line)
{
    line->clear();
    bool any = false;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(0, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return any;
        any = true;
        if (c == '\n')
            break;
        line->push_back(c);
        if (line->size() > SL_PASSWORD_MAX + 1)
            break;
    }
    if (!line->empty() && line->back() == '\r')
        line->pop_back();
    return true;
}

// Reads the password: from a terminal without echo, asked twice; from a
// pipe or file, its first line once. Empty with *err set on failure.
std::string password_read(std::string *err)
{
    if (::isatty(0) == 0) {
        std::string pw;
        if (!read_line(&pw))
            *err = "no password on standard input";
        return pw;
    }
    termios old{};
    if (::tcgetattr(0, &old) != 0) {
        *err = std::string("tcgetattr(): ") + std::strerror(errno);
        return {};
    }
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    if (::tcsetattr(0, TCSAFLUSH, &quiet) != 0) {
        *err = std::string("tcsetattr(): ") + std::strerror(errno);
        return {};
    }
    std::string a, b;
    std::fputs("Password: ", stderr);
    const bool got_a = read_line(&a);
    std::fputs("Again: ", stderr);
    const bool got_b = got_a && read_line(&b);
    (void)::tcsetattr(0, TCSAFLUSH, &old);
    if (!got_a || !got_b) {
        *err = "no password given";
        return {};
    }
    if (a != b) {
        *err = "the two passwords differ";
        return {};
    }
    return a;
}

} // namespace

int sl_passwd_main(int argc, char *const *argv)
{
    std::vector<std::string_view> pos;
    bool remove = false;
    std::string streams_text, rights_text;
    bool streams_given = false, rights_given = false;
    for (int i = 0; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--remove") {
            remove = true;
        } else if (a == "--streams" || a == "--rights") {
            if (i + 1 >= argc)
                return usage(std::string(a) + " needs a value");
            (a == "--streams" ? streams_text : rights_text) = argv[++i];
            (a == "--streams" ? streams_given : rights_given) = true;
        } else if (a == "-h" || a == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (a.size() > 1 && a[0] == '-') {
            return usage("unknown option " + std::string(a));
        } else {
            pos.push_back(a);
        }
    }
    if (pos.size() != 2)
        return usage("a users file and a user name are needed");
    const std::string path(pos[0]);
    const std::string name(pos[1]);
    if (!sl_user_name_ok(name))
        return usage("user name '" + name + "': 1 to " + std::to_string(SL_USER_NAME_MAX) +
                     " letters, digits, '.', '_' or '-'");
    if (remove && (streams_given || rights_given))
        return usage("--remove takes no --streams or --rights");
    std::string why;
    std::vector<std::string> streams, rights;
    if (streams_given) {
        auto v = sl_user_streams_parse(streams_text, &why);
        if (!v)
            return usage(why);
        streams = std::move(*v);
    }
    if (rights_given) {
        auto v = sl_user_rights_parse(rights_text, &why);
        if (!v)
            return usage(why);
        rights = std::move(*v);
    }

    std::vector<sl_user_t> users;
    if (::access(path.c_str(), F_OK) == 0) {
        if (!sl_users_load(path, &users, &why))
            return fail(why);
    } else if (errno != ENOENT) {
        return fail(path + ": " + std::strerror(errno));
    } else if (remove) {
        return fail(path + ": no such file");
    }
    sl_user_t *u = nullptr;
    for (sl_user_t &x : users)
        if (x.name == name)
            u = &x;
    if (remove) {
        if (u == nullptr)
            return fail("no user " + name + " in " + path);
        std::erase_if(users, [&](const sl_user_t &x) { return x.name == name; });
        if (!sl_users_save(path, users, &why))
            return fail(why);
        std::fprintf(stderr, "tarvik-seedlink passwd: user %s removed from %s\n", name.c_str(),
                     path.c_str());
        return 0;
    }

    std::string pw = password_read(&why);
    if (pw.empty())
        return fail(why.empty() ? "the password is empty" : why);
    if (pw.size() > SL_PASSWORD_MAX) {
        explicit_bzero(pw.data(), pw.size());
        return fail("the password is longer than " + std::to_string(SL_PASSWORD_MAX) + " bytes");
    }
    if (pw.find_first_of(" \t") != std::string::npos) {
        explicit_bzero(pw.data(), pw.size());
        return fail("the password holds a blank, which SeedLink's AUTH cannot carry");
    }
    std::string hash;
    const bool hashed = sl_users_hash(pw, &hash, &why);
    explicit_bzero(pw.data(), pw.size());
    if (!hashed)
        return fail(why);
    const bool added = u == nullptr;
    if (added) {
        users.push_back(sl_user_t{name, {}, {"*"}, {}});
        u = &users.back();
    }
    u->hash = hash;
    if (streams_given)
        u->streams = streams;
    if (rights_given)
        u->rights = rights;
    if (!sl_users_save(path, users, &why))
        return fail(why);
    std::fprintf(stderr, "tarvik-seedlink passwd: user %s %s in %s\n", name.c_str(),
                 added ? "added" : "changed", path.c_str());
    return 0;
}
