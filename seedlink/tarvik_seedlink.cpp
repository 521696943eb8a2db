// tarvik-seedlink: serves the recorder's high files over SeedLink.

#include "sl_feed.h"
#include "sl_opts.h"
#include "sl_passwd.h"
#include "sl_ring.h"
#include "sl_server.h"
#include "sl_soh.h"
#include "sl_status.h"
#include "sl_tls.h"
#include "sl_users.h"
#include "sl_web.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#ifndef TARVIK_VERSION
#define TARVIK_VERSION "0"
#endif

namespace
{

bool use_syslog = false; // set once from the options, before anything logs
bool use_prefix = false; // standard error goes to the journal: lines carry their priority

int64_t wall_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void log_line(int prio, const std::string &text)
{
    // Notices, warnings and errors also go to the LOG stream.
    if (prio <= LOG_NOTICE)
        sl_soh_log("tarvik-seedlink", text, wall_us());
    if (use_syslog) {
        syslog(prio, "%s", text.c_str());
        return;
    }
    if (use_prefix)
        std::fprintf(stderr, "<%d>%s\n", prio, text.c_str());
    else
        std::fprintf(stderr, "tarvik-seedlink: %s\n", text.c_str());
}

// Without a state file the numbers still come from an archive index, kept
// for this run only in a private folder that goes at the end.
class run_dir_t
{
  public:
    run_dir_t() = default;
    ~run_dir_t()
    {
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    run_dir_t(const run_dir_t &) = delete;
    run_dir_t &operator=(const run_dir_t &) = delete;

    // Makes the folder; its state file's path, or empty with *err set.
    std::string make(std::string *err)
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string t =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tarvik-seedlink.XXXXXX";
        if (::mkdtemp(t.data()) == nullptr) {
            *err =
                "cannot make a folder for this run's numbers (" + t + "): " + std::strerror(errno);
            return {};
        }
        dir_ = t;
        return dir_ + "/state";
    }

  private:
    std::string dir_;
};

// What SIGHUP reads again: the certificate and key, the users. A file that
// does not read keeps what was in use, and says why.
void reload(const sl_opts_t &o, sl_server_t &srv)
{
    std::string err;
    if (o.server.tls) {
        if (sl_tls_ctx_ptr ctx = sl_tls_make(o.cert_path, o.key_path, &err)) {
            srv.tls_set(std::move(ctx));
            log_line(LOG_NOTICE, "reloaded the certificate " + o.cert_path + " and key " +
                                     o.key_path + " for new TLS connections");
        } else {
            log_line(LOG_ERR, "reload: " + err + "; the certificate in use is kept");
        }
    }
    if (!o.users_path.empty()) {
        std::vector<sl_user_t> users;
        if (sl_users_load(o.users_path, &users, &err)) {
            log_line(LOG_NOTICE,
                     "reloaded " + std::to_string(users.size()) + " users from " + o.users_path);
            srv.users_set(std::move(users));
        } else {
            log_line(LOG_ERR, "reload: " + err + "; the users in use are kept");
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "passwd") == 0)
        return sl_passwd_main(argc - 2, argv + 2);
    sl_opts_t o;
    o.feed.state_path = "/var/lib/tarvik-seedlink/state";
    o.feed.tap_path = "/run/tarvik/tap";
    o.station.description = "tarvik data logger";
    o.station.organization = "tarvik";
    o.station.version = TARVIK_VERSION;
    std::string err;
    switch (sl_opts_parse(argc, argv, &o, &err)) {
    case sl_opts_result_t::help:
        std::fputs(sl_opts_usage(), stdout);
        return 0;
    case sl_opts_result_t::version:
        std::printf("tarvik-seedlink %s\n", TARVIK_VERSION);
        return 0;
    case sl_opts_result_t::error:
        std::fprintf(stderr, "tarvik-seedlink: %s\nTry 'tarvik-seedlink --help'.\n", err.c_str());
        return 2;
    case sl_opts_result_t::run:
        break;
    }
    use_syslog = o.syslog;
    use_prefix = std::getenv("JOURNAL_STREAM") != nullptr;
    if (use_syslog)
        openlog("tarvik-seedlink", LOG_PID, LOG_DAEMON);
    struct stat st {
    };
    if (::stat(o.feed.data_dir.c_str(), &st) != 0) {
        log_line(LOG_ERR, "data directory " + o.feed.data_dir + " is not there");
        return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
        log_line(LOG_ERR, "data directory " + o.feed.data_dir + " is not a directory");
        return 1;
    }

    run_dir_t run_dir;
    if (o.feed.state_path.empty()) {
        o.feed.state_path = run_dir.make(&err);
        if (o.feed.state_path.empty()) {
            log_line(LOG_ERR, err);
            return 1;
        }
        log_line(LOG_INFO, "no state file: the numbers are kept for this run only");
    }

    boost::asio::io_context io(1);
    sl_ring_t ring(o.feed.buffer);
    sl_server_t *server = nullptr;
    sl_feed_t feed(io, o.feed, ring, log_line, [&] {
        if (server != nullptr)
            server->packets_new();
    });
    sl_web_on_set(o.web);
    sl_soh_set(o.soh, o.feed.codes);
    // A LOG record made anywhere is numbered by the live side on its next
    // turn of the event loop.
    bool soh_posted = false;
    sl_soh_waiting_set([&] {
        if (soh_posted)
            return;
        soh_posted = true;
        boost::asio::post(io, [&] {
            soh_posted = false;
            feed.soh_publish();
        });
    });
    o.status.version = TARVIK_VERSION;
    sl_status_set(o.status);
    sl_server_t srv(io, o.server, o.station, o.feed, ring, feed, log_line);
    server = &srv;
    if (o.server.tls) {
        sl_tls_ctx_ptr ctx = sl_tls_make(o.cert_path, o.key_path, &err);
        if (!ctx) {
            log_line(LOG_ERR, err);
            return 1;
        }
        srv.tls_set(std::move(ctx));
    }
    if (!o.users_path.empty()) {
        std::vector<sl_user_t> users;
        if (!sl_users_load(o.users_path, &users, &err)) {
            log_line(LOG_ERR, err);
            return 1;
        }
        log_line(LOG_INFO, std::to_string(users.size()) + " users from " + o.users_path);
        srv.users_set(std::move(users));
    }
    if (!o.config_path.empty())
        log_line(LOG_INFO, "configuration from " + o.config_path);
    if (feed.start(&err) != 0) {
        log_line(LOG_ERR, err);
        return 1;
    }
    if (srv.start(&err) != 0) {
        log_line(LOG_ERR, err);
        return 1;
    }
    std::string ports;
    if (o.server.plain)
        ports = "port " + std::to_string(srv.port());
    if (o.server.tls)
        ports += (ports.empty() ? "" : " and ") + std::string("TLS port ") +
                 std::to_string(srv.tls_port());
    log_line(LOG_INFO, "serving " + o.feed.data_dir + " on " + ports + " as " +
                           o.feed.codes.network + "." + o.feed.codes.station);
    if (o.web)
        log_line(LOG_INFO, sl_web_built() ? "live view for browsers at /"
                                          : "live view not built into this program");

    // The recorder's status file looked at once a second for the LOG
    // stream.
    boost::asio::steady_timer soh_timer(io);
    std::function<void()> soh_tick = [&] {
        (void)sl_soh_status_poll(o.status.status_path, wall_us());
        soh_timer.expires_after(std::chrono::seconds(1));
        soh_timer.async_wait([&](const boost::system::error_code &ec) {
            if (!ec)
                soh_tick();
        });
    };
    if (o.soh)
        soh_tick();

    boost::asio::signal_set hup(io, SIGHUP);
    std::function<void()> hup_wait = [&] {
        hup.async_wait([&](const boost::system::error_code &ec, int) {
            if (ec)
                return;
            reload(o, srv);
            hup_wait();
        });
    };
    hup_wait();

    boost::asio::signal_set sigs(io, SIGINT, SIGTERM);
    sigs.async_wait([&](const boost::system::error_code &ec, int) {
        if (ec)
            return;
        log_line(LOG_INFO, "stopping");
        // Part-filled records and the LOG records waiting are closed and
        // numbered first, so that a restart goes on right after them.
        feed.stop();
        sl_soh_waiting_set(nullptr);
        srv.stop();
        soh_timer.cancel();
        hup.cancel();
        io.stop();
    });
    io.run();
    return 0;
}
