#pragma once
// The protocol state of one SeedLink connection, apart from any socket: the
// commands of the handshake, the station and stream selection, and what the
// client asked to receive. The server feeds it lines and carries out what it
// answers.

#include "sl_cmd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

constexpr unsigned SL_COMMANDS_MAX = 64; // commands before the data transfer starts
constexpr unsigned SL_ERRORS_MAX = 8;    // refused commands before the connection is closed
constexpr unsigned SL_SELECTORS_MAX = 32;

// The station this server offers.
struct sl_station_t {
    std::string network, station, description, organization, version;
};

// What a connection may do: read streams (every one, or those of its
// patterns), and see the station's health pages. Anonymous connections get
// what the server's setting gives them; a login, what its user has.
struct sl_access_t {
    std::string user;                  // empty: anonymous
    bool data = true;                  // may read streams at all
    bool all_streams = true;           // every stream, else those of the patterns
    std::vector<std::string> patterns; // NET_STA[:LOC_B_S_SS], '*' and '?'; upper case
    bool status = true;                // /status.json and /metrics
};

// Whether the access lets a stream of station NET_STA through.
[[nodiscard]] bool sl_access_permits(const sl_access_t &a, std::string_view station_id,
                                     std::string_view location, std::string_view channel);
// Whether it lets any stream of station NET_STA through.
[[nodiscard]] bool sl_access_station(const sl_access_t &a, std::string_view station_id);

// The protocol a session speaks: SeedLink 3.1 until the client asks for 4.0.
enum class sl_proto_t { v3, v4 };

// What the client asked for.
struct sl_request_t {
    enum class kind_t { data, fetch, time } kind = kind_t::data;
    std::optional<uint32_t> seq;  // DATA/FETCH: the number of the next packet wanted
    std::optional<int64_t> begin; // nothing older
    std::optional<int64_t>
        end; // TIME (SeedLink 4: DATA/FETCH): nothing newer; the transfer ends there
    std::vector<sl_selector_t> selectors;
    // SeedLink 4
    bool v4 = false;
    std::optional<uint64_t> seq64; // the number of the next packet wanted, 64 bits
    bool all = false;              // DATA ALL: from the oldest record held
    std::vector<sl_select4_t> select4;
};

class sl_session_t
{
  public:
    explicit sl_session_t(const sl_station_t &st) : st_(st) {}

    enum class do_t {
        reply,  // send `text`
        info,   // send the INFO reply of `info`
        start,  // send `text`, then start the data transfer
        close,  // send `text`, then close
        ignore, // nothing to send
        auth,   // check the login `user`, `password`; answer with auth_done()
    };
    struct answer_t {
        do_t what = do_t::reply;
        std::string text;
        sl_info_t info = sl_info_t::id;
        std::string info_station = "*", info_stream = "*"; // SeedLink 4 INFO's patterns
        std::string user{}, password{};                    // auth
    };

    // The connection's transport is encrypted: AUTH is taken.
    void secure_set(bool secure)
    {
        secure_ = secure;
    }
    // What the connection may do before (or without) a login.
    void access_set(sl_access_t a)
    {
        access_ = std::move(a);
    }
    [[nodiscard]] const sl_access_t &access() const
    {
        return access_;
    }
    // The answer to AUTH once its login was checked: the user's access
    // (taken from now on), or null for a wrong name or password.
    [[nodiscard]] answer_t auth_done(const sl_access_t *a);
    // Whether the access lets a stream of this station through.
    [[nodiscard]] bool permitted(std::string_view location, std::string_view channel) const;

    // Handles one command line.
    [[nodiscard]] answer_t command(std::string_view line);
    // Handles a line that was too long to take.
    [[nodiscard]] answer_t too_long();

    [[nodiscard]] bool streaming() const
    {
        return streaming_;
    }
    [[nodiscard]] sl_proto_t proto() const
    {
        return proto_;
    }
    // What the client said it is (USERAGENT), for INFO CONNECTIONS.
    [[nodiscard]] const std::string &agent() const
    {
        return agent_;
    }
    [[nodiscard]] const sl_request_t &request() const
    {
        return req_;
    }
    // Whether a stream passes the client's selectors.
    [[nodiscard]] bool selected(std::string_view location, std::string_view channel,
                                char type) const;
    // The selectors as the client gave them, for INFO CONNECTIONS.
    [[nodiscard]] const std::string &selector_text() const
    {
        return sel_text_;
    }

  private:
    answer_t refuse();
    answer_t refuse4(std::string_view code, std::string_view why);
    answer_t command_one(std::string_view line);
    answer_t command4(const sl_parse_t &p, std::string_view line);
    // The commands that both versions answer alike; nullopt for others.
    std::optional<answer_t> common(const sl_cmd_t &c);

    const sl_station_t &st_;
    sl_proto_t proto_ = sl_proto_t::v3;
    bool asked_ = false;     // a command other than HELLO came (SLPROTO is then too late)
    bool multi_ = false;     // a STATION command came: multi-station mode
    bool ours_ = false;      // multi-station: the last STATION named this station
    bool accepted_ = false;  // multi-station: this station was named at some point
    bool streaming_ = false; // the data transfer runs
    bool batch_ = false;     // BATCH came: no replies to station and stream commands
    unsigned commands_ = 0;  // commands before the transfer
    unsigned errors_ = 0;    // commands refused
    sl_request_t req_;       // the request for this station
    std::string sel_text_;
    std::string agent_; // USERAGENT's words
    bool secure_ = false;
    sl_access_t access_;
};
