#pragma once
// The network side: one listening socket taking SeedLink over plain TCP and,
// after an HTTP upgrade, over WebSocket; one small object per connection with
// its protocol state and a bounded queue of what it still has to send.

#include "sl_feed.h"
#include "sl_net.h"
#include "sl_ring.h"
#include "sl_session.h"
#include "sl_tls.h"
#include "sl_users.h"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

constexpr unsigned SL_CONNECTIONS_MAX = 100; // default limit of open connections
constexpr size_t SL_QUEUE_MAX = 256;         // default packets queued for one client
constexpr int SL_HANDSHAKE_SEC = 120;        // time a connection has to start a transfer
constexpr int SL_WS_CLOSE_SEC = 5;           // time a WebSocket peer has to answer our close
constexpr int SL_STALL_SEC = 30;             // default time a full send queue may stand still
constexpr int SL_TLS_HANDSHAKE_SEC = 10;     // default time a TLS handshake may take

// What a connection without a login may do: nothing, read the streams, or
// also see the health pages (/status.json, /metrics).
enum class sl_anonymous_t { off, data, all };

struct sl_server_opts_t {
    bool plain = true; // the plain port
    std::string host = "::";
    uint16_t port = 18000;
    bool tls = false; // the TLS port
    std::string tls_host = "::";
    uint16_t tls_port = 18500;
    int tls_handshake_sec = SL_TLS_HANDSHAKE_SEC;
    sl_anonymous_t anonymous = sl_anonymous_t::all;
    std::vector<sl_cidr_t> allow; // empty: everyone
    unsigned max_connections = SL_CONNECTIONS_MAX;
    unsigned max_per_address = 0; // open connections from one address; 0: a quarter of the above
    size_t queue_max = SL_QUEUE_MAX;
    int stall_sec = SL_STALL_SEC; // a client whose full queue moves not for this long is dropped
};

class sl_server_t
{
  public:
    sl_server_t(boost::asio::io_context &io, const sl_server_opts_t &opts,
                const sl_station_t &station, const sl_feed_opts_t &feed_opts, sl_ring_t &ring,
                sl_feed_t &feed, sl_log_fn log);
    ~sl_server_t();
    sl_server_t(const sl_server_t &) = delete;
    sl_server_t &operator=(const sl_server_t &) = delete;

    // Binds and listens; returns 0, or -1 with *err set.
    [[nodiscard]] int start(std::string *err);
    // Stops taking connections and closes the open ones.
    void stop();
    // New packets are in the memory.
    void packets_new();
    // The TLS context for the connections from now on (those open keep
    // theirs); set before start() when the TLS port is on.
    void tls_set(sl_tls_ctx_ptr ctx);
    // The users for the logins from now on.
    void users_set(std::vector<sl_user_t> users);
    // The ports listened on (the ones the system chose for port 0); 0 for
    // one that is off.
    [[nodiscard]] uint16_t port() const;
    [[nodiscard]] uint16_t tls_port() const;

    struct impl_t;

  private:
    std::unique_ptr<impl_t> impl_;
};
