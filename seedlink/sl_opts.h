#pragma once
// The command line of tarvik-seedlink.

#include "sl_feed.h"
#include "sl_server.h"
#include "sl_session.h"
#include "sl_status.h"

#include <string>

constexpr int SL_FLUSH_SEC_MAX = 3600;
constexpr size_t SL_BUFFER_MIN = 64;
constexpr size_t SL_BUFFER_MAX = size_t{1} << 20;

struct sl_opts_t {
    sl_feed_opts_t feed;
    sl_server_opts_t server;
    sl_station_t station;
    bool syslog = false;             // log to syslog instead of standard error
    bool web = true;                 // serve the live view at /
    bool soh = true;                 // serve the LOG and LCQ streams
    sl_status_opts_t status;         // /status.json and /metrics (data_dir and version set by main)
    std::string cert_path, key_path; // the TLS port's certificate chain and key (PEM)
    std::string users_path;          // the users file; empty: no logins
    std::string config_path;         // the configuration file read (empty: none)
};

// The TLS port's pair when none is given: Debian's snakeoil certificate
// and key, which ssl-cert makes for the host's name.
inline constexpr const char *SL_CERT_DEFAULT = "/etc/ssl/certs/ssl-cert-snakeoil.pem";
inline constexpr const char *SL_KEY_DEFAULT = "/etc/ssl/private/ssl-cert-snakeoil.key";

// Read when there, unless --config names another ("" for none).
inline constexpr const char *SL_CONFIG_PATH = "/etc/tarvik-seedlink.conf";

enum class sl_opts_result_t { run, help, version, error };

// Parses the configuration file (SL_CONFIG_PATH or --config's) and the
// arguments, which win over it, into *o (which holds the defaults on entry);
// on error *err says why, naming the file and line of a bad line.
[[nodiscard]] sl_opts_result_t sl_opts_parse(int argc, char *const *argv, sl_opts_t *o,
                                             std::string *err);

// The --help text.
[[nodiscard]] const char *sl_opts_usage();
