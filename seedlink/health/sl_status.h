#pragma once
// The board's health for monitoring: GET /status.json and GET /metrics
// (Prometheus' text exposition), made from the recorder's status file, the
// newest record in the data files, the data card's space and use, and the
// server's own figures.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::string_view SL_STATUS_JSON_PATH = "/status.json";
inline constexpr std::string_view SL_STATUS_METRICS_PATH = "/metrics";
inline constexpr int SL_STATUS_DAYS_SHOWN = 7; // days of use listed, and averaged for the rate

struct sl_status_opts_t {
    bool on = true;                                 // serve the two paths
    std::string status_path = "/run/tarvik/status"; // the recorder's status file
    std::string data_dir = "/home/data";
    std::string version; // the server's
};

// Set once before the server starts.
void sl_status_set(const sl_status_opts_t &opts);

// The server's figures: SeedLink clients connected (up or down by one) and
// records sent to them.
void sl_status_client_add(int delta);
void sl_status_served_add(std::uint64_t records);
// High records taken from the recorder's live tap.
void sl_status_tap_add(std::uint64_t records);
// The newest data record put out: the time of its last sample (board time)
// and when it went to the clients (this machine's clock), microseconds
// since the epoch; older records than the newest one told are left out.
void sl_status_live_set(std::int64_t last_sample_us, std::int64_t sent_us);

struct sl_status_page_t {
    std::string_view type; // Content-Type
    std::string body;
};

// The answer to a GET of this path at the wall clock now_ms (milliseconds
// since the epoch), or nothing when the path is not one of the two or they
// are turned off.
[[nodiscard]] std::optional<sl_status_page_t> sl_status_answer(std::string_view path,
                                                               std::int64_t now_ms);

// The same at this moment.
[[nodiscard]] std::optional<sl_status_page_t> sl_status_answer(std::string_view path);
