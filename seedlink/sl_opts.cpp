#include "sl_opts.h"

#include "data_seed.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace
{

constexpr const char *USAGE = R"(Usage: tarvik-seedlink [OPTION]...
Serves the recorder's data over SeedLink 3.1: follows the high files under
the data directory as they grow and sends them as 512-byte miniSEED records,
Steim-2 compressed, one stream per channel, to SeedLink clients over TCP and,
on the same port, over WebSocket (path /seedlink, subprotocol SeedLink3.1).

  -d, --data DIR          data directory (default /home/data)
      --state FILE        state file keeping the sequence numbers across
                          restarts, with the archive index and the SOH log
                          beside it (default /var/lib/tarvik-seedlink/state;
                          "" for files of this run only, in a private
                          temporary folder)
      --listen ADDR:PORT  listening address (default [::]:18000; port 0:
                          one the system picks, named in the log; "off":
                          no plain port)
      --tls-listen [ADDR:]PORT
                          also listen for TLS (SeedLink's TLS port is 18500;
                          default address [::])
      --cert FILE         the TLS port's certificate chain (PEM; default
                          /etc/ssl/certs/ssl-cert-snakeoil.pem)
      --key FILE          its private key (PEM; default
                          /etc/ssl/private/ssl-cert-snakeoil.key)
      --tls-handshake-timeout SEC
                          drop a TLS connection whose handshake is not done
                          within SEC seconds (default 10)
      --users FILE        users who may log in (AUTH over TLS, HTTP Basic
                          over HTTPS); made with "tarvik-seedlink passwd"
      --anonymous off|data|all
                          what a connection without a login may do: nothing,
                          read the streams, or also see /status.json and
                          /metrics (default all)
      --config FILE       configuration file of "name = value" lines, an
                          option's long name and its value (default
                          /etc/tarvik-seedlink.conf when there; "" for none);
                          the command line wins over it
  -a, --allow CIDR        let clients from this range connect; repeatable
                          (default: every address)
      --network NN        network code (default XX)
      --station SSSSS     station code (default TARV)
      --location LL       location code (default 00; may be empty)
      --channels LIST     six channel codes separated by commas (default:
                          band code of the freq, H, then 1 2 3 U V W)
      --uneven            also serve freqs that do not divide 50 (their
                          samples are not evenly spaced), a record a second
                          at the samples' true spacing
  -f, --flush SEC         send a part-filled record after SEC seconds
                          (default 10)
  -b, --buffer RECORDS    records held in memory (default 10000)
      --max-connections N open connections at most (default 100)
      --max-per-address N open connections from one address at most
                          (default a quarter of --max-connections)
  -q, --queue PACKETS     packets queued for one client (default 256)
      --stall SEC         drop a client whose full queue has not moved for
                          SEC seconds (default 30)
      --description TEXT  station description for CAT and INFO
      --organization TEXT organization for HELLO and INFO
      --no-web            do not serve the live view: a page at / that shows
                          the six channels in a browser
      --status-file FILE  the recorder's status file for /status.json and
                          /metrics (default /run/tarvik/status)
      --tap FILE          the recorder's live tap, the records it has before
                          they reach the high files (default /run/tarvik/tap;
                          "" for none: the files alone)
      --no-status         do not serve /status.json and /metrics: the board's
                          health as JSON and as Prometheus metrics
      --no-soh            do not serve the state of health streams LOG (the
                          recorder's status changes, the server's notices)
                          and LCQ (the board's time valid: 100, or not: 0)
      --syslog            log to syslog instead of standard error
  -h, --help              show this help and exit
  -V, --version           show the version and exit

       tarvik-seedlink passwd FILE USER [--streams LIST] [--rights LIST]
       tarvik-seedlink passwd FILE USER --remove
adds a user to the users file or changes its password (read from standard
input), or removes the user.
)";

enum long_only_t {
    OPT_NETWORK = 256,
    OPT_STATION,
    OPT_LOCATION,
    OPT_CHANNELS,
    OPT_UNEVEN,
    OPT_DESCRIPTION,
    OPT_ORGANIZATION,
    OPT_SYSLOG,
    OPT_STALL,
    OPT_NO_WEB,
    // Long only: -s, -l and -c name other things in the field's tools
    // (selectors, stations, a listing).
    OPT_STATE,
    OPT_LISTEN,
    OPT_MAX_CONNECTIONS,
    OPT_STATUS_FILE,
    OPT_TAP,
    OPT_NO_STATUS,
    OPT_NO_SOH,
    OPT_MAX_PER_ADDRESS,
    OPT_TLS_LISTEN,
    OPT_CERT,
    OPT_KEY,
    OPT_TLS_HANDSHAKE,
    OPT_USERS,
    OPT_ANONYMOUS,
    OPT_CONFIG,
};

constexpr option LONGS[] = {
    {"data", required_argument, nullptr, 'd'},
    {"state", required_argument, nullptr, OPT_STATE},
    {"listen", required_argument, nullptr, OPT_LISTEN},
    {"allow", required_argument, nullptr, 'a'},
    {"network", required_argument, nullptr, OPT_NETWORK},
    {"station", required_argument, nullptr, OPT_STATION},
    {"location", required_argument, nullptr, OPT_LOCATION},
    {"channels", required_argument, nullptr, OPT_CHANNELS},
    {"uneven", no_argument, nullptr, OPT_UNEVEN},
    {"flush", required_argument, nullptr, 'f'},
    {"buffer", required_argument, nullptr, 'b'},
    {"max-connections", required_argument, nullptr, OPT_MAX_CONNECTIONS},
    {"max-per-address", required_argument, nullptr, OPT_MAX_PER_ADDRESS},
    {"queue", required_argument, nullptr, 'q'},
    {"stall", required_argument, nullptr, OPT_STALL},
    {"description", required_argument, nullptr, OPT_DESCRIPTION},
    {"organization", required_argument, nullptr, OPT_ORGANIZATION},
    {"syslog", no_argument, nullptr, OPT_SYSLOG},
    {"no-web", no_argument, nullptr, OPT_NO_WEB},
    {"status-file", required_argument, nullptr, OPT_STATUS_FILE},
    {"tap", required_argument, nullptr, OPT_TAP},
    {"no-status", no_argument, nullptr, OPT_NO_STATUS},
    {"no-soh", no_argument, nullptr, OPT_NO_SOH},
    {"tls-listen", required_argument, nullptr, OPT_TLS_LISTEN},
    {"cert", required_argument, nullptr, OPT_CERT},
    {"key", required_argument, nullptr, OPT_KEY},
    {"tls-handshake-timeout", required_argument, nullptr, OPT_TLS_HANDSHAKE},
    {"users", required_argument, nullptr, OPT_USERS},
    {"anonymous", required_argument, nullptr, OPT_ANONYMOUS},
    {"config", required_argument, nullptr, OPT_CONFIG},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

bool number(const char *s, long long lo, long long hi, long long *out)
{
    const std::string_view t = s;
    long long v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || r.ec != std::errc{} || r.ptr != t.data() + t.size() || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

std::string upper(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

} // namespace

const char *sl_opts_usage()
{
    return USAGE;
}

namespace
{

// One pass of getopt over argv into *o, without the checks of the whole.
sl_opts_result_t parse_args(int argc, char *const *argv, sl_opts_t *o, std::string *err)
{
    optind = 0; // a fresh scan, also when called again
    opterr = 0;
    long long v = 0;
    auto bad = [&](const std::string &why) {
        *err = why;
        return sl_opts_result_t::error;
    };
    for (;;) {
        const int c = getopt_long(argc, argv, ":d:a:f:b:q:hV", LONGS, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'd':
            o->feed.data_dir = optarg;
            if (o->feed.data_dir.empty())
                return bad("--data needs a directory");
            break;
        case OPT_STATE:
            o->feed.state_path = optarg;
            break;
        case OPT_LISTEN:
            o->server.plain = std::string_view(optarg) != "off";
            if (o->server.plain && !sl_listen_parse(optarg, &o->server.host, &o->server.port))
                return bad(std::string("--listen takes ADDR:PORT, as [::]:18000, not '") + optarg +
                           "'");
            break;
        case 'a': {
            const auto cidr = sl_cidr_parse(optarg);
            if (!cidr)
                return bad(std::string("--allow takes an address range, as 192.0.2.0/24, not '") +
                           optarg + "'");
            o->server.allow.push_back(*cidr);
            break;
        }
        case OPT_NETWORK:
            if (!seed_code_ok(optarg, 1, 2))
                return bad("network code: 1 or 2 letters or digits");
            o->feed.codes.network = upper(optarg);
            break;
        case OPT_STATION:
            if (!seed_code_ok(optarg, 1, 5))
                return bad("station code: 1 to 5 letters or digits");
            o->feed.codes.station = upper(optarg);
            break;
        case OPT_LOCATION:
            if (!seed_code_ok(optarg, 0, 2))
                return bad("location code: up to 2 letters or digits");
            o->feed.codes.location = upper(optarg);
            break;
        case OPT_CHANNELS: {
            std::array<std::string, HIGH_CHNUM> ch;
            std::string_view list = optarg;
            size_t n = 0;
            for (;;) {
                const size_t comma = list.find(',');
                if (n == ch.size())
                    return bad("--channels takes six codes separated by commas");
                const std::string_view one = list.substr(0, comma);
                if (!seed_code_ok(one, 3, 3))
                    return bad("channel codes: 3 letters or digits each");
                ch[n++] = upper(std::string(one));
                if (comma == std::string_view::npos)
                    break;
                list.remove_prefix(comma + 1);
            }
            if (n != ch.size())
                return bad("--channels takes six codes separated by commas");
            o->feed.codes.channels = ch;
            break;
        }
        case OPT_UNEVEN:
            o->feed.codes.uneven = true;
            break;
        case 'f':
            if (!number(optarg, 1, SL_FLUSH_SEC_MAX, &v))
                return bad("--flush takes seconds from 1 to " + std::to_string(SL_FLUSH_SEC_MAX));
            o->feed.flush_sec = static_cast<int>(v);
            break;
        case 'b':
            if (!number(optarg, SL_BUFFER_MIN, SL_BUFFER_MAX, &v))
                return bad("--buffer takes records from " + std::to_string(SL_BUFFER_MIN) + " to " +
                           std::to_string(SL_BUFFER_MAX));
            o->feed.buffer = static_cast<size_t>(v);
            break;
        case OPT_MAX_CONNECTIONS:
            if (!number(optarg, 1, 100000, &v))
                return bad("--max-connections takes a number from 1 to 100000");
            o->server.max_connections = static_cast<unsigned>(v);
            break;
        case OPT_MAX_PER_ADDRESS:
            if (!number(optarg, 1, 100000, &v))
                return bad("--max-per-address takes a number from 1 to 100000");
            o->server.max_per_address = static_cast<unsigned>(v);
            break;
        case 'q':
            if (!number(optarg, 8, 1 << 20, &v))
                return bad("--queue takes packets from 8 to 1048576");
            o->server.queue_max = static_cast<size_t>(v);
            break;
        case OPT_STALL:
            if (!number(optarg, 1, 3600, &v))
                return bad("--stall takes seconds from 1 to 3600");
            o->server.stall_sec = static_cast<int>(v);
            break;
        case OPT_DESCRIPTION:
            o->station.description = optarg;
            break;
        case OPT_ORGANIZATION:
            o->station.organization = optarg;
            break;
        case OPT_SYSLOG:
            o->syslog = true;
            break;
        case OPT_NO_WEB:
            o->web = false;
            break;
        case OPT_STATUS_FILE:
            o->status.status_path = optarg;
            if (o->status.status_path.empty())
                return bad("--status-file needs a file");
            break;
        case OPT_TAP:
            o->feed.tap_path = optarg;
            break;
        case OPT_NO_STATUS:
            o->status.on = false;
            break;
        case OPT_NO_SOH:
            o->soh = false;
            break;
        case OPT_TLS_LISTEN: {
            const std::string_view t = optarg;
            o->server.tls = true;
            o->server.tls_host = "::";
            const bool bare = t.find(':') == std::string_view::npos;
            if (bare ? !number(optarg, 0, 65535, &v)
                     : !sl_listen_parse(t, &o->server.tls_host, &o->server.tls_port))
                return bad(std::string("--tls-listen takes [ADDR:]PORT, as 18500 or "
                                       "0.0.0.0:18500, not '") +
                           optarg + "'");
            if (bare)
                o->server.tls_port = static_cast<uint16_t>(v);
            break;
        }
        case OPT_CERT:
            o->cert_path = optarg;
            break;
        case OPT_KEY:
            o->key_path = optarg;
            break;
        case OPT_TLS_HANDSHAKE:
            if (!number(optarg, 1, 600, &v))
                return bad("--tls-handshake-timeout takes seconds from 1 to 600");
            o->server.tls_handshake_sec = static_cast<int>(v);
            break;
        case OPT_USERS:
            o->users_path = optarg;
            break;
        case OPT_ANONYMOUS: {
            const std::string_view t = optarg;
            if (t == "off")
                o->server.anonymous = sl_anonymous_t::off;
            else if (t == "data")
                o->server.anonymous = sl_anonymous_t::data;
            else if (t == "all")
                o->server.anonymous = sl_anonymous_t::all;
            else
                return bad(std::string("--anonymous takes off, data or all, not '") + optarg + "'");
            break;
        }
        case OPT_CONFIG:
            o->config_path = optarg;
            break;
        case 'h':
            return sl_opts_result_t::help;
        case 'V':
            return sl_opts_result_t::version;
        case ':':
            return bad(std::string("option ") + argv[optind - 1] + " needs a value");
        default:
            return bad(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    if (optind < argc)
        return bad(std::string("unexpected argument '") + argv[optind] + "'");
    return sl_opts_result_t::run;
}

// The options that take no value, which a configuration file turns on with
// yes (or true, on, 1) and leaves off with no (false, off, 0).
bool is_flag(std::string_view name)
{
    for (const option &l : LONGS)
        if (l.name != nullptr && name == l.name)
            return l.has_arg == no_argument;
    return false;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The configuration file's lines as arguments, each checked on its own so
// that a bad one is named by its line; false with *err set.
bool config_args(const std::string &path, bool must, const sl_opts_t &defaults,
                 std::vector<std::string> *args, std::string *err)
{
    FILE *f = std::fopen(path.c_str(), "re");
    if (f == nullptr) {
        if (!must && errno == ENOENT)
            return true;
        *err = "configuration file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        *err = "configuration file " + path + ": read error";
        return false;
    }
    unsigned no = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        ++no;
        const std::string where = path + ":" + std::to_string(no) + ": ";
        line = trim(line);
        if (line.empty() || line.front() == '#')
            continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            *err = where + "not a \"name = value\" line";
            return false;
        }
        const std::string name(trim(line.substr(0, eq)));
        const std::string value(trim(line.substr(eq + 1)));
        if (name == "config" || name == "help" || name == "version") {
            *err = where + name + " has no place in a configuration file";
            return false;
        }
        std::string arg = "--" + name;
        if (is_flag(name)) {
            if (value == "no" || value == "false" || value == "off" || value == "0")
                continue;
            if (value != "yes" && value != "true" && value != "on" && value != "1") {
                *err = where + name + " takes yes or no";
                return false;
            }
        } else {
            arg += "=" + value;
        }
        sl_opts_t scratch = defaults;
        std::string a0 = "tarvik-seedlink";
        char *one[] = {a0.data(), arg.data(), nullptr};
        std::string why;
        if (parse_args(2, one, &scratch, &why) != sl_opts_result_t::run) {
            *err = where + why;
            return false;
        }
        args->push_back(arg);
    }
    return true;
}

} // namespace

sl_opts_result_t sl_opts_parse(int argc, char *const *argv, sl_opts_t *o, std::string *err)
{
    // --config first, from the command line alone.
    std::string config = SL_CONFIG_PATH;
    bool named = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--")
            break;
        if (a == "--config" && i + 1 < argc) {
            config = argv[++i];
            named = true;
        } else if (a.substr(0, 9) == "--config=") {
            config = std::string(a.substr(9));
            named = true;
        }
    }
    std::vector<std::string> args{argc > 0 ? argv[0] : "tarvik-seedlink"};
    if (!config.empty()) {
        if (!config_args(config, named, *o, &args, err))
            return sl_opts_result_t::error;
        // Named in the log only when it was read.
        struct stat st {
        };
        if (::stat(config.c_str(), &st) == 0)
            o->config_path = config;
    }
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    std::vector<char *> av;
    for (std::string &a : args)
        av.push_back(a.data());
    av.push_back(nullptr);
    const sl_opts_result_t r = parse_args(static_cast<int>(args.size()), av.data(), o, err);
    if (r != sl_opts_result_t::run)
        return r;
    auto bad = [&](const std::string &why) {
        *err = why;
        return sl_opts_result_t::error;
    };
    if (!o->server.plain && !o->server.tls)
        return bad("--listen off leaves no port: give --tls-listen");
    if (o->server.tls && o->cert_path.empty())
        o->cert_path = SL_CERT_DEFAULT;
    if (o->server.tls && o->key_path.empty())
        o->key_path = SL_KEY_DEFAULT;
    if (o->server.plain && o->server.tls && o->server.tls_port != 0 &&
        o->server.tls_port == o->server.port)
        return bad("--tls-listen and --listen name the same port");
    for (const std::string &d : {o->station.description, o->station.organization})
        for (char ch : d)
            if (static_cast<unsigned char>(ch) < 0x20)
                return bad("--description and --organization take one line of text");
    o->status.data_dir = o->feed.data_dir;
    if (o->server.max_per_address == 0)
        o->server.max_per_address = std::max(1u, o->server.max_connections / 4);
    o->station.network = o->feed.codes.network;
    o->station.station = o->feed.codes.station;
    return sl_opts_result_t::run;
}
