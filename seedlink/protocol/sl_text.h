#pragma once
// Every text the server says: command replies, the XML of SeedLink 3.1's
// INFO replies and the JSON of SeedLink 4's.

#include "sl_cmd.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view SL_OK = "OK\r\n";
inline constexpr std::string_view SL_ERROR = "ERROR\r\n";
inline constexpr std::string_view SL_END = "END"; // end of a FETCH or a time window
inline constexpr std::string_view SL_SOFTWARE = "tarvik-seedlink";

// The two lines of the HELLO reply: the highest version offered, both
// versions' SLPROTO and the capabilities.
[[nodiscard]] std::string sl_text_hello(std::string_view version, std::string_view organization);
// GETCAPABILITIES's line (without its line end).
[[nodiscard]] std::string sl_text_capabilities();
// A SeedLink 4 error reply: "ERROR CODE description" with its line end.
[[nodiscard]] std::string sl_text_error4(std::string_view code, std::string_view why);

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
    unsigned server_port = 0;
    int64_t since_us = 0;
    uint64_t begin_seq = 0, current_seq = 0;
    uint64_t packets = 0, bytes = 0;
    bool realtime = false;
    std::string selectors;
    std::string kind;  // "TCP" or "WebSocket"
    std::string agent; // what the client said it is (USERAGENT)
    bool v4 = false;   // speaks SeedLink 4
};
struct sl_info_t_data {
    std::string version, organization;
    std::string hello; // the first line of HELLO's reply, without its line end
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

// The JSON document of a SeedLink 4 INFO item (ID, FORMATS, STATIONS,
// STREAMS, CONNECTIONS), its stations and streams those that match the
// patterns (station ID NET_STA, stream ID LOC_B_S_SS with an optional
// .FORMAT). For any other item an error document; *error then true.
[[nodiscard]] std::string sl_text_info4(sl_info_t item, const sl_info_t_data &d,
                                        std::string_view station_pattern,
                                        std::string_view stream_pattern, bool *error);

// "YYYY-MM-DDThh:mm:ss.ffffffZ" as SeedLink 4 gives times.
[[nodiscard]] std::string sl_text_iso(int64_t t_us);

// "YYYY/MM/DD hh:mm:ss.ffff" as the INFO documents give times.
[[nodiscard]] std::string sl_text_time(int64_t t_us);
