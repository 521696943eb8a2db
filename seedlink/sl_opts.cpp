#include "sl_opts.h"

#include "data_seed.h"

#include <algorithm>
#include <charconv>
#include <getopt.h>
#include <string_view>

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
                          one the system picks, named in the log)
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
      --no-status         do not serve /status.json and /metrics: the board's
                          health as JSON and as Prometheus metrics
      --no-soh            do not serve the state of health streams LOG (the
                          recorder's status changes, the server's notices)
                          and LCQ (the board's time valid: 100, or not: 0)
      --syslog            log to syslog instead of standard error
  -h, --help              show this help and exit
  -V, --version           show the version and exit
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
    OPT_NO_STATUS,
    OPT_NO_SOH,
    OPT_MAX_PER_ADDRESS,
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
    {"no-status", no_argument, nullptr, OPT_NO_STATUS},
    {"no-soh", no_argument, nullptr, OPT_NO_SOH},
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

sl_opts_result_t sl_opts_parse(int argc, char *const *argv, sl_opts_t *o, std::string *err)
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
            if (!sl_listen_parse(optarg, &o->server.host, &o->server.port))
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
        case OPT_NO_STATUS:
            o->status.on = false;
            break;
        case OPT_NO_SOH:
            o->soh = false;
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
