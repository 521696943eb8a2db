#pragma once
// Every text the server says: command replies and the XML of INFO replies.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view SL_OK = "OK\r\n";
inline constexpr std::string_view SL_ERROR = "ERROR\r\n";
inline constexpr std::string_view SL_END = "END"; // end of a FETCH or a time window
inline constexpr std::string_view SL_SOFTWARE = "tarvik-seedlink";

// The two lines of the HELLO reply.
[[nodiscard]] std::string sl_text_hello(std::string_view version, std::string_view organization);

// The CAT reply: one line per station, then END.
[[nodiscard]] std::string sl_text_cat(std::string_view network, std::string_view station,
                                      std::string_view description);

// What INFO replies describe.
struct sl_info_stream_t {
    std::string location, channel;
    char type = 'D';
    int64_t begin_us = 0, end_us = 0;
    std::vector<std::pair<int64_t, int64_t>> gaps; // INFO GAPS and ALL: from, to
};
struct sl_info_conn_t {
    std::string host;
    unsigned port = 0;
    int64_t since_us = 0;
    uint64_t begin_seq = 0, current_seq = 0;
    uint64_t packets = 0, bytes = 0;
    bool realtime = false;
    std::string selectors;
    std::string kind; // "TCP" or "WebSocket"
};
struct sl_info_t_data {
    std::string version, organization;
    int64_t started_us = 0;
    std::string network, station, description;
    uint64_t begin_seq = 0, end_seq = 0;
    std::vector<sl_info_stream_t> streams;
    std::vector<sl_info_conn_t> conns;
};

// The XML document of an INFO level ("ID", "CAPABILITIES", "STATIONS",
// "STREAMS", "GAPS", "CONNECTIONS", "ALL"); any other level gives a document
// holding an error.
[[nodiscard]] std::string sl_text_info(std::string_view level, const sl_info_t_data &d);

// "YYYY/MM/DD hh:mm:ss.ffff" as the INFO documents give times.
[[nodiscard]] std::string sl_text_time(int64_t t_us);
