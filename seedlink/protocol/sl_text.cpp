#include "sl_text.h"

#include "data_time.h"
#include "sl_cmd.h"

#include <nlohmann/json.hpp>

#include <cinttypes>
#include <cstdio>

namespace
{

// Escapes the five XML specials in attribute text.
std::string esc(std::string_view s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string attr(std::string_view name, std::string_view value)
{
    std::string a(1, ' ');
    a.append(name).append("=\"").append(esc(value)).push_back('"');
    return a;
}

std::string num(uint64_t v)
{
    return std::to_string(v);
}

std::string hex6(uint64_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%06" PRIX64, v & 0xFFFFFF);
    return b;
}

std::string root_open(const sl_info_t_data &d)
{
    return "<?xml version=\"1.0\"?>\n<seedlink" +
           attr("software", std::string(SL_SOFTWARE) + " " + d.version) +
           attr("organization", d.organization) + attr("started", sl_text_time(d.started_us)) +
           ">\n";
}

std::string station_open(const sl_info_t_data &d)
{
    return "<station" + attr("name", d.station) + attr("network", d.network) +
           attr("description", d.description) + attr("begin_seq", hex6(d.begin_seq)) +
           attr("end_seq", hex6(d.end_seq)) + attr("stream_check", "enabled") + ">\n";
}

} // namespace

std::string sl_text_time(int64_t t_us)
{
    const int64_t s = t_us >= 0 ? t_us / 1000000 : (t_us - 999999) / 1000000;
    const data_time_t t = time_from_epoch(s);
    char b[48];
    std::snprintf(b, sizeof b, "%04d/%02d/%02d %02d:%02d:%02d.%04d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, static_cast<int>((t_us - s * 1000000) / 100));
    return b;
}

std::string sl_text_hello(std::string_view version, std::string_view organization)
{
    // The first line names the protocol and what the server can do beyond
    // it; clients read the version after "SeedLink v".
    return "SeedLink v4.0 (" + std::string(SL_SOFTWARE) + " " + std::string(version) +
           ") :: SLPROTO:4.0 SLPROTO:3.1 NSWILDCARD WS:13\r\n" + std::string(organization) + "\r\n";
}

std::string sl_text_capabilities()
{
    return "SLPROTO:4.0 SLPROTO:3.1 TIME";
}

std::string sl_text_error4(std::string_view code, std::string_view why)
{
    std::string e = "ERROR ";
    e += code;
    if (!why.empty()) {
        e += ' ';
        e += why;
    }
    return e + "\r\n";
}

std::string sl_text_cat(std::string_view network, std::string_view station,
                        std::string_view description)
{
    char b[160];
    std::snprintf(b, sizeof b, "%-2.*s %-5.*s %.*s\r\n", static_cast<int>(network.size()),
                  network.data(), static_cast<int>(station.size()), station.data(),
                  static_cast<int>(description.size()), description.data());
    return std::string(b) + std::string(SL_END);
}

std::string sl_text_info(std::string_view level, const sl_info_t_data &d)
{
    std::string x = root_open(d);
    if (level == "CAPABILITIES") {
        for (const char *c :
             {"dialup", "multistation", "window-extraction", "info:id", "info:capabilities",
              "info:stations", "info:streams", "info:gaps", "info:connections", "info:all"})
            x += "<capability" + attr("name", c) + "/>\n";
    } else if (level == "STATIONS") {
        x += "<station" + attr("name", d.station) + attr("network", d.network) +
             attr("description", d.description) + attr("begin_seq", hex6(d.begin_seq)) +
             attr("end_seq", hex6(d.end_seq)) + attr("stream_check", "enabled") + "/>\n";
    } else if (level == "STREAMS" || level == "GAPS" || level == "ALL") {
        const bool gaps = level != "STREAMS";
        x += station_open(d);
        for (const sl_info_stream_t &s : d.streams) {
            x += "<stream" + attr("location", s.location) + attr("seedname", s.channel) +
                 attr("type", std::string(1, s.type)) +
                 attr("begin_time", sl_text_time(s.begin_us)) +
                 attr("end_time", sl_text_time(s.end_us)) + attr("begin_recno", "0") +
                 attr("end_recno", "0") + attr("gap_check", gaps ? "enabled" : "disabled") +
                 attr("gap_treshold", "0");
            if (!gaps) {
                x += "/>\n";
                continue;
            }
            x += ">\n";
            for (const auto &[from, to] : s.gaps)
                x += "<gap" + attr("begin_time", sl_text_time(from)) +
                     attr("end_time", sl_text_time(to)) + "/>\n";
            x += "</stream>\n";
        }
        if (level != "ALL")
            x += "</station>\n";
    } else if (level != "ID" && level != "CONNECTIONS") {
        x += "<error" + attr("message", "unknown INFO level") + "/>\n";
    }
    if (level == "CONNECTIONS" || level == "ALL") {
        if (level == "CONNECTIONS")
            x += station_open(d);
        for (const sl_info_conn_t &c : d.conns) {
            x += "<connection" + attr("host", c.host) + attr("port", num(c.port)) +
                 attr("ctime", sl_text_time(c.since_us)) + attr("begin_seq", hex6(c.begin_seq)) +
                 attr("current_seq", hex6(c.current_seq)) + attr("sequence_gaps", "0") +
                 attr("txcount", num(c.packets)) + attr("totBytes", num(c.bytes)) +
                 attr("begin_seq_valid", "yes") + attr("realtime", c.realtime ? "yes" : "no") +
                 attr("end_of_data", "no") + attr("protocol", c.kind) + ">\n";
            if (!c.selectors.empty())
                x += "<selector" + attr("pattern", c.selectors) + "/>\n";
            x += "</connection>\n";
        }
        x += "</station>\n";
    }
    return x + "</seedlink>\n";
}

std::string sl_text_iso(int64_t t_us)
{
    const int64_t s = t_us >= 0 ? t_us / 1000000 : (t_us - 999999) / 1000000;
    const data_time_t t = time_from_epoch(s);
    char b[40];
    std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", t.year, t.month, t.day,
                  t.hour, t.minute, t.second, static_cast<int>(t_us - s * 1000000));
    return b;
}

std::string sl_text_info4(sl_info_t item, const sl_info_t_data &d, std::string_view station_pattern,
                          std::string_view stream_pattern, bool *error)
{
    using json = nlohmann::ordered_json;
    json o;
    o["software"] = d.hello;
    o["organization"] = d.organization;
    *error = false;
    const std::string station_id = d.network + "_" + d.station;
    const bool station_ok = sl_name_match(station_pattern, station_id);
    // The stream pattern, and the format and subformat pattern after a dot.
    const size_t dot = stream_pattern.find('.');
    sl_select4_t sel;
    sel.stream = std::string(stream_pattern.substr(0, dot));
    if (dot != std::string_view::npos)
        sel.format = std::string(stream_pattern.substr(dot + 1));
    switch (item) {
    case sl_info_t::id:
        o["server_start"] = sl_text_iso(d.started_us);
        break;
    case sl_info_t::formats:
        o["format"]["2"] = {{"mimetype", "application/vnd.fdsn.mseed"},
                            {"subformat", {{"D", "data/generic"}, {"L", "log"}}}};
        o["format"]["J"] = {{"mimetype", "application/json"},
                            {"subformat", {{"I", "SeedLink info"}, {"E", "SeedLink error"}}}};
        o["filter"] = json::object({{"native", "the data as they are"}});
        break;
    case sl_info_t::stations:
    case sl_info_t::streams: {
        o["station"] = json::array();
        if (!station_ok)
            break;
        // Each name as the protocol gives it, and as slinktool reads it.
        json st = {{"id", station_id},         {"description", d.description},
                   {"begin_seq", d.begin_seq}, {"end_seq", d.end_seq + 1},
                   {"start_seq", d.begin_seq}, {"backfill", -1}};
        if (item == sl_info_t::streams) {
            st["stream"] = json::array();
            for (const sl_info_stream_t &s : d.streams) {
                const std::string id = sl_stream_id(s.location, s.channel);
                const std::string fmt = std::string("2") + (s.type == 'L' ? 'L' : 'D');
                if (!sl_select4_match(sel, s.location, s.channel, s.type))
                    continue;
                st["stream"].push_back({{"id", id},
                                        {"format", "2"},
                                        {"subformat", fmt.substr(1)},
                                        {"origin", "native"},
                                        {"begin_time", sl_text_iso(s.begin_us)},
                                        {"end_time", sl_text_iso(s.end_us)},
                                        {"start_time", sl_text_iso(s.begin_us)}});
            }
        }
        o["station"].push_back(std::move(st));
        break;
    }
    case sl_info_t::connections: {
        json clients = json::array();
        for (const sl_info_conn_t &c : d.conns)
            clients.push_back(
                {{"host", c.host},
                 {"ip_address", c.host},
                 {"client_port", std::to_string(c.port)},
                 {"type", std::string(c.v4 ? "SeedLink 4 over " : "SeedLink 3.1 over ") + c.kind},
                 {"server_port", std::to_string(c.server_port)},
                 {"connect_time", sl_text_iso(c.since_us)},
                 {"client_id", c.agent},
                 {"current_seq", c.current_seq},
                 {"transmit_packets", c.packets},
                 {"transmit_bytes", c.bytes},
                 {"match", c.selectors}});
        o["connections"]["client"] = std::move(clients);
        break;
    }
    default:
        *error = true;
        o["error"] = {{"code", "ARGUMENTS"},
                      {"message", "INFO items: ID, FORMATS, STATIONS, STREAMS, CONNECTIONS"}};
        break;
    }
    return o.dump();
}
