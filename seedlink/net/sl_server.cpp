#include "sl_server.h"

#include "sl_cache.h"
#include "sl_frame.h"
#include "sl_http.h"
#include "sl_replay.h"
#include "sl_resume.h"
#include "sl_soh.h"
#include "sl_status.h"
#include "sl_text.h"
#include "sl_users.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <deque>
#include <list>
#include <map>
#include <syslog.h>
#include <type_traits>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using tls_stream_t = asio::ssl::stream<tcp::socket>;

namespace
{

constexpr size_t READ_BUF = 2048;      // bytes read from a plain socket at a time
constexpr size_t WRITE_GATHER = 64;    // queued items written by one call on a plain socket
constexpr size_t ARCHIVE_STEP = 32;    // records packed from the files per turn
constexpr size_t INFO_CHUNK = 448;     // bytes of XML in one INFO record (512 less the header)
constexpr size_t INDEX_SCAN = 4096;    // index entries looked at per turn for one client
constexpr size_t INDEX_READ = 256;     // index entries read at a time
constexpr size_t HTTP_BODY_MAX = 8192; // bytes of a request body read before it is answered

// Index phase: a client this far ahead of a busy one waits for it, for at
// most LEAD_WAIT_MS at a time, looking again every LEAD_POLL_MS.
constexpr int64_t LEAD_US = 1200LL * 1000000;
constexpr int64_t LEAD_WAIT_MS = 100;
constexpr int LEAD_POLL_MS = 2;

// Logins: a wrong one is answered this long after it came, whatever made it
// wrong; after AUTH_FREE failures from one address within AUTH_WINDOW_MS
// each further login from there waits AUTH_STEP_MS more, doubled with each
// failure up to AUTH_DELAY_MAX_MS. What a connection sends while its login
// is checked is held, up to AUTH_HELD_MAX bytes.
constexpr int64_t AUTH_FAIL_MS = 500;
constexpr unsigned AUTH_FREE = 5;
constexpr int64_t AUTH_WINDOW_MS = 60000;
constexpr int64_t AUTH_STEP_MS = 1000;
constexpr int64_t AUTH_DELAY_MAX_MS = 30000;
constexpr int64_t AUTH_LOG_MS = 10000; // one line an address at most this often
constexpr size_t AUTH_HELD_MAX = 4096;

int64_t mono_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Why a read ended: the client's close (with or without TLS's own close
// first), or the error.
std::string closed_why(const boost::system::error_code &ec)
{
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ? "by the client"
                                                                              : ec.message();
}

int64_t wall_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One item waiting to be sent: a shared packet or a text of its own.
// One item waiting to be sent: a shared packet (with SeedLink 4's header of
// its own in text, else SeedLink 3.1's that the packet carries) or a text of
// its own.
struct out_t {
    sl_packet_ptr pkt;
    std::string text;
    // Its bytes, in one or two pieces.
    void bufs(std::vector<asio::const_buffer> *v) const
    {
        if (!pkt) {
            v->push_back(asio::buffer(text));
        } else if (text.empty()) {
            v->push_back(asio::buffer(pkt->wire));
        } else {
            v->push_back(asio::buffer(text));
            v->push_back(asio::buffer(pkt->wire.data() + 8, SL_RECLEN));
        }
    }
};

// What the server asks of every connection, whatever its transport.
class conn_base_t
{
  public:
    virtual ~conn_base_t() = default;
    virtual void packets_new() = 0;
    virtual void end(const std::string &why) = 0;
    [[nodiscard]] virtual sl_info_conn_t info() const = 0;
    [[nodiscard]] virtual bool index_behind(int64_t t_us, int64_t until_us) const = 0;
    [[nodiscard]] virtual const std::array<uint8_t, 16> &address() const = 0;
};

// Failed logins from one address.
struct auth_fails_t {
    unsigned count = 0;
    int64_t first_ms = 0;  // the first of the window
    int64_t logged_ms = 0; // the last line logged about them
};

// The result of a login check: the user's access, or none.
using auth_fn = std::function<void(std::optional<sl_access_t>)>;

} // namespace

struct sl_server_t::impl_t {
    impl_t(asio::io_context &io_, const sl_server_opts_t &o, const sl_station_t &st,
           const sl_feed_opts_t &fo, sl_ring_t &r, sl_feed_t &f, sl_log_fn l)
        : io(io_), opts(o), station(st), feed_opts(fo), ring(r), feed(f), log(std::move(l)),
          acceptor(io_), tls_acceptor(io_), started_us(wall_us())
    {
    }
    ~impl_t()
    {
        hasher.join();
    }
    template <typename Stream> void accept(tcp::acceptor &a);
    // Takes a connection accepted on a port, within the limits; its address
    // in *addr; false when refused (and closed).
    bool admit(tcp::socket &sock, std::array<uint8_t, 16> *addr);
    // The facts INFO replies give, the streams and connections with them.
    // Streams are those the session may see.
    sl_info_t_data info_data(bool streams, bool gaps, bool conns, const sl_session_t &sess);
    std::string info_xml(sl_info_t level, const sl_session_t &sess);
    std::string info_json(sl_info_t item, std::string_view station, std::string_view stream,
                          bool *error, const sl_session_t &sess);
    // What a connection may do before a login.
    sl_access_t anonymous_access() const
    {
        sl_access_t a;
        a.data = opts.anonymous != sl_anonymous_t::off;
        a.status = opts.anonymous == sl_anonymous_t::all;
        return a;
    }
    // Checks a login away from the event loop (hashing takes its time), then
    // calls fn on the loop; returns the delay the address's failures have
    // earned its answer.
    int64_t auth_check(const std::string &user, const std::string &password,
                       const std::array<uint8_t, 16> &addr, auth_fn fn);
    // A login from this address failed. A right one later does not wipe out
    // the failures: a guesser who hits once is still slowed down.
    void auth_failed(const std::array<uint8_t, 16> &addr, const std::string &who);
    unsigned port_now() const
    {
        boost::system::error_code ec;
        return acceptor.local_endpoint(ec).port();
    }
    unsigned tls_port_now() const
    {
        boost::system::error_code ec;
        return tls_acceptor.local_endpoint(ec).port();
    }
    size_t from_address(const std::array<uint8_t, 16> &a) const;
    // A connection that ended leaves the list (and frees its address's slot).
    void forget(const conn_base_t *c);
    unsigned per_address_max() const
    {
        return opts.max_per_address != 0 ? opts.max_per_address
                                         : std::max(1u, opts.max_connections / 4);
    }

    asio::io_context &io;
    const sl_server_opts_t &opts;
    const sl_station_t &station;
    const sl_feed_opts_t &feed_opts;
    sl_ring_t &ring;
    sl_feed_t &feed;
    sl_log_fn log;
    tcp::acceptor acceptor;     // the plain port, unless it is off
    tcp::acceptor tls_acceptor; // the TLS port, if any
    sl_tls_ctx_ptr tls;         // what new TLS connections get; each keeps its own
    std::shared_ptr<const std::vector<sl_user_t>> users =
        std::make_shared<const std::vector<sl_user_t>>(); // read by the hasher
    asio::thread_pool hasher{1}; // checks logins: the one thread besides the loop
    std::map<std::array<uint8_t, 16>, auth_fails_t> fails; // failed logins per address
    int64_t started_us;
    std::list<std::weak_ptr<conn_base_t>> conns; // every connection that has not ended
    sl_cache_t cache{SL_CACHE_BYTES};            // packets of the index's records, for all clients
    bool stopped = false;
};

namespace
{

// One connection over a plain socket or over TLS (Stream: tcp::socket or
// tls_stream_t): the same code for both, the handshake and the close of TLS
// apart.
template <typename Stream>
class conn_t final : public conn_base_t, public std::enable_shared_from_this<conn_t<Stream>>
{
    static constexpr bool TLS = std::is_same_v<Stream, tls_stream_t>;

  public:
    conn_t(sl_server_t::impl_t &srv, Stream sock, const std::array<uint8_t, 16> &addr,
           sl_tls_ctx_ptr tls)
        : srv_(srv), tls_(std::move(tls)), sock_(std::move(sock)), timer_(srv.io),
          lead_timer_(srv.io), auth_timer_(srv.io), sess_(srv.station), opened_us_(wall_us()),
          addr_(addr)
    {
        sess_.secure_set(TLS);
        sess_.access_set(srv.anonymous_access());
        boost::system::error_code ec;
        const tcp::endpoint ep = beast::get_lowest_layer(sock_).remote_endpoint(ec);
        if (!ec) {
            const auto a = ep.address();
            host_ = a.is_v6() && a.to_v6().is_v4_mapped()
                        ? asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string()
                        : a.to_string();
            port_ = ep.port();
        }
        name_ = host_ + ":" + std::to_string(port_);
    }

    const std::string &name() const
    {
        return name_;
    }
    const std::array<uint8_t, 16> &address() const override
    {
        return addr_;
    }

    // The TLS handshake, bounded in time, then what a plain connection does.
    void start()
    {
        if constexpr (TLS) {
            life_ = life_t::tls;
            const int sec = srv_.opts.tls_handshake_sec;
            timer_.expires_after(std::chrono::seconds(sec));
            timer_.async_wait(
                [self = this->shared_from_this(), sec](const boost::system::error_code &ec) {
                    if (!ec && self->life_ == life_t::tls)
                        self->end("TLS handshake not done within " + std::to_string(sec) + " s");
                });
            sock_.async_handshake(
                asio::ssl::stream_base::server,
                [self = this->shared_from_this()](const boost::system::error_code &ec) {
                    if (self->life_ != life_t::tls)
                        return;
                    if (ec) {
                        self->end("TLS handshake: " + ec.message());
                        return;
                    }
                    self->life_ = life_t::sniffing;
                    self->timer_.cancel();
                    self->begin();
                });
        } else {
            begin();
        }
    }

    void begin()
    {
        // Until a transfer starts, whatever the connection turns out to be
        // (SeedLink over TCP or WebSocket, or a plain HTTP request).
        timer_.expires_after(std::chrono::seconds(SL_HANDSHAKE_SEC));
        timer_.async_wait([self = this->shared_from_this()](const boost::system::error_code &ec) {
            if (!ec && !self->sess_.streaming() && self->life_ != life_t::ended)
                self->end("no data transfer started in time");
        });
        read_first();
    }

    // New packets are in the memory.
    void packets_new() override
    {
        if (phase_ != phase_t::memory || life_ != life_t::client)
            return;
        // A burst of new packets may fill the queue of any client for a
        // moment; one whose full queue has not moved for long is not
        // reading, and is not waited for.
        if (q_.size() >= srv_.opts.queue_max &&
            mono_ms() - moved_ms_ >= int64_t{srv_.opts.stall_sec} * 1000) {
            end("too slow: its send queue is full and has not moved for " +
                std::to_string(srv_.opts.stall_sec) + " s");
            return;
        }
        pump();
    }

    // The one way out: the socket closed, the timers stopped, the client
    // count and the address's slot given back, once.
    void end(const std::string &why) override
    {
        if (life_ == life_t::ended)
            return;
        if (counted())
            sl_status_client_add(-1);
        life_ = life_t::ended;
        srv_.log(LOG_INFO, name_ + ": closed: " + why);
        timer_.cancel();
        lead_timer_.cancel();
        auth_timer_.cancel();
        boost::system::error_code ec;
        tcp::socket &s = ws_ ? beast::get_lowest_layer(*ws_) : beast::get_lowest_layer(sock_);
        s.shutdown(tcp::socket::shutdown_both, ec);
        s.close(ec);
        srv_.forget(this);
    }

    bool ended() const
    {
        return life_ == life_t::ended;
    }

    sl_info_conn_t info() const override
    {
        sl_info_conn_t c;
        c.host = host_;
        c.port = port_;
        c.since_us = opened_us_;
        c.begin_seq = begin_seq_;
        c.current_seq = next_seq_;
        c.packets = packets_;
        c.bytes = bytes_;
        c.realtime =
            phase_ == phase_t::memory && sess_.request().kind == sl_request_t::kind_t::data;
        c.selectors = sess_.selector_text();
        c.kind = ws_ ? (TLS ? "WebSocket TLS" : "WebSocket") : (TLS ? "TLS" : "TCP");
        c.agent = sess_.agent();
        c.v4 = sess_.proto() == sl_proto_t::v4;
        c.server_port = TLS ? srv_.tls_port_now() : srv_.port_now();
        return c;
    }

  private:
    // The connection's life, one state at a time.
    enum class life_t {
        tls,        // the TLS handshake
        sniffing,   // its first bytes tell SeedLink from HTTP
        http,       // an HTTP request: answered (or upgraded), then closed
        upgrading,  // the WebSocket handshake
        client,     // a SeedLink client over TCP or WebSocket, counted
        draining,   // a client's last packets and replies going out, then closed
        ws_closing, // a WebSocket client's or TLS close handshake, bounded in time
        ended,      // closed, everything given back
    };
    // What the client is sent, once its transfer started.
    enum class phase_t { handshake, index, memory, done };

    bool counted() const
    {
        return life_ == life_t::client || life_ == life_t::draining || life_ == life_t::ws_closing;
    }

    // A SeedLink client from now on, over TCP or WebSocket, until it ends.
    void become_client()
    {
        life_ = life_t::client;
        sl_status_client_add(1);
    }

    // The first bytes tell an HTTP request from SeedLink commands.
    void read_first()
    {
        sock_.async_read_some(
            asio::buffer(raw_),
            [self = this->shared_from_this()](const boost::system::error_code &ec, size_t n) {
                if (self->life_ != life_t::sniffing)
                    return;
                if (ec) {
                    self->end(closed_why(ec));
                    return;
                }
                self->head_.append(reinterpret_cast<const char *>(self->raw_.data()), n);
                const std::string &h = self->head_;
                switch (sl_http_sniff(h)) {
                case sl_sniff_t::more:
                    self->read_first();
                    return;
                case sl_sniff_t::http:
                    self->life_ = life_t::http;
                    self->http_read();
                    return;
                case sl_sniff_t::seedlink:
                    break;
                }
                self->become_client();
                self->input(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(h.data()),
                                                     h.size()));
                self->head_.clear();
                self->read_raw();
            });
    }

    bool reading() const
    {
        return life_ == life_t::client || life_ == life_t::draining;
    }

    void read_raw()
    {
        if (!reading())
            return;
        sock_.async_read_some(
            asio::buffer(raw_),
            [self = this->shared_from_this()](const boost::system::error_code &ec, size_t n) {
                if (!self->reading())
                    return;
                if (ec) {
                    self->end(closed_why(ec));
                    return;
                }
                self->input(std::span<const uint8_t>(self->raw_.data(), n));
                self->read_raw();
            });
    }

    void http_read()
    {
        const size_t n = head_.size();
        asio::buffer_copy(rx_.prepare(n), asio::buffer(head_));
        rx_.commit(n);
        head_.clear();
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(SL_HTTP_HEADER_MAX));
        // A small body is read so that the request gets its answer (405
        // for a POST); a larger one ends the connection.
        parser_->body_limit(HTTP_BODY_MAX);
        http::async_read(
            sock_, rx_, *parser_,
            [self = this->shared_from_this()](const boost::system::error_code &ec, size_t) {
                if (self->life_ != life_t::http)
                    return;
                if (ec) {
                    self->end("bad HTTP request: " + ec.message());
                    return;
                }
                self->http_route();
            });
    }

    void http_route()
    {
        sl_http_request_t req = parser_->release();
        const std::string server = std::string(SL_SOFTWARE) + "/" + srv_.station.version;
        // The health pages need a user with the right to them when the
        // anonymous may not see them; a password is taken over TLS only.
        if (sl_http_protected(req.target()) && !sess_.access().status) {
            std::string user, password;
            if (!TLS) {
                http_send(sl_http_refuse(req, server, false));
                return;
            }
            if (!sl_http_basic(req[http::field::authorization], &user, &password)) {
                http_send(sl_http_refuse(req, server, true));
                return;
            }
            auth_pending_ = true;
            const int64_t since = mono_ms();
            auto shared_req = std::make_shared<sl_http_request_t>(std::move(req));
            auth_delay_ms_ = srv_.auth_check(
                user, password, addr_,
                [self = this->shared_from_this(), since, shared_req, server,
                 user](std::optional<sl_access_t> a) {
                    if (self->ended())
                        return;
                    const bool ok = a && a->status;
                    const int64_t due = since + self->auth_delay_ms_ + (a ? 0 : AUTH_FAIL_MS);
                    self->auth_timer_.expires_after(
                        std::chrono::milliseconds(std::max<int64_t>(0, due - mono_ms())));
                    self->auth_timer_.async_wait([self, a, ok, shared_req, server,
                                                  user](const boost::system::error_code &ec) {
                        if (ec || self->ended())
                            return;
                        self->auth_pending_ = false;
                        if (!a) {
                            self->srv_.auth_failed(self->addr_, self->host_);
                            self->srv_.log(LOG_NOTICE, self->name_ + ": HTTP login refused");
                            self->http_send(sl_http_refuse(*shared_req, server, true));
                            return;
                        }
                        self->http_send(ok ? sl_http_answer(*shared_req, server)
                                           : sl_http_forbidden(*shared_req, server, user));
                    });
                });
            return;
        }
        if (sl_http_path(req.target()) == SL_WS_PATH && websocket::is_upgrade(req)) {
            const std::string_view proto =
                sl_ws_protocol_pick(req[http::field::sec_websocket_protocol]);
            life_ = life_t::upgrading;
            ws_.emplace(std::move(sock_));
            ws_->set_option(
                websocket::stream_base::decorator([proto, server](websocket::response_type &res) {
                    res.set(http::field::server, server);
                    if (!proto.empty())
                        res.set(http::field::sec_websocket_protocol, proto);
                }));
            ws_->read_message_max(SL_WS_MESSAGE_MAX);
            ws_->binary(true);
            ws_->async_accept(
                req, [self = this->shared_from_this()](const boost::system::error_code &ec) {
                    if (self->life_ != life_t::upgrading)
                        return;
                    if (ec) {
                        self->end("WebSocket handshake: " + ec.message());
                        return;
                    }
                    self->srv_.log(LOG_INFO, self->name_ + ": WebSocket");
                    self->become_client();
                    self->read_ws();
                });
            return;
        }
        http_send(sl_http_answer(req, server));
    }

    // An answer, then the close.
    void http_send(sl_http_response_t r)
    {
        auto res = std::make_shared<sl_http_response_t>(std::move(r));
        http::async_write(
            sock_, *res,
            [self = this->shared_from_this(), res](const boost::system::error_code &ec, size_t) {
                const std::string why = "HTTP " + std::to_string(res->result_int());
                if (ec)
                    self->end(why);
                else
                    self->tls_close(why);
            });
    }

    void read_ws()
    {
        if (ended())
            return;
        rx_.clear();
        ws_->async_read(rx_, [self = this->shared_from_this()](const boost::system::error_code &ec,
                                                               size_t) {
            // Closing: the close's own wait (or its time limit) ends it.
            if (self->ended() || self->life_ == life_t::ws_closing)
                return;
            if (ec) {
                self->end(ec == websocket::error::closed ? "by the client" : ec.message());
                return;
            }
            if (self->reading()) {
                const auto d = self->rx_.data();
                std::string msg(static_cast<const char *>(d.data()), d.size());
                // A message is a command even without its line end.
                if (!msg.empty() && msg.back() != '\r' && msg.back() != '\n')
                    msg += '\r';
                self->input(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(msg.data()),
                                                     msg.size()));
            }
            self->read_ws();
        });
    }

    // Bytes from the client: lines to the session, answers carried out.
    // While a login is checked, what comes is held and taken after it.
    void input(std::span<const uint8_t> bytes)
    {
        if (auth_pending_) {
            if (held_.size() + bytes.size() > AUTH_HELD_MAX) {
                end("sent too much while its login was checked");
                return;
            }
            held_.append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
            return;
        }
        const size_t used =
            lines_.feed(bytes, [this](sl_lines_t::kind_t kind, std::string_view line) {
                if (life_ != life_t::client)
                    return false;
                const sl_session_t::answer_t a =
                    kind == sl_lines_t::kind_t::too_long ? sess_.too_long() : sess_.command(line);
                act(a);
                return !auth_pending_;
            });
        if (auth_pending_ && used < bytes.size())
            held_.append(reinterpret_cast<const char *>(bytes.data()) + used, bytes.size() - used);
    }

    // AUTH: the login checked off the loop; a wrong one answered
    // AUTH_FAIL_MS after it came, a right one at once; either after the
    // delay that failures from this address have earned.
    void auth_start(const std::string &user, const std::string &password)
    {
        auth_pending_ = true;
        const int64_t since = mono_ms();
        auth_delay_ms_ = srv_.auth_check(
            user, password, addr_,
            [self = this->shared_from_this(), since, user](std::optional<sl_access_t> a) {
                self->auth_checked(std::move(a), since, user);
            });
    }

    void auth_checked(std::optional<sl_access_t> a, int64_t since, const std::string &user)
    {
        if (ended())
            return;
        const int64_t due = since + auth_delay_ms_ + (a ? 0 : AUTH_FAIL_MS);
        const int64_t wait = std::max<int64_t>(0, due - mono_ms());
        auth_timer_.expires_after(std::chrono::milliseconds(wait));
        auth_timer_.async_wait([self = this->shared_from_this(), a = std::move(a),
                                user](const boost::system::error_code &ec) {
            if (ec || self->ended())
                return;
            if (a) {
                self->srv_.log(LOG_INFO, self->name_ + ": logged in as " + user);
            } else {
                self->srv_.auth_failed(self->addr_, self->host_);
                self->srv_.log(LOG_NOTICE, self->name_ + ": login refused");
            }
            self->auth_pending_ = false;
            self->act(self->sess_.auth_done(a ? &*a : nullptr));
            std::string held;
            held.swap(self->held_);
            if (!held.empty() && self->life_ == life_t::client)
                self->input(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(held.data()),
                                                     held.size()));
        });
    }

    void act(const sl_session_t::answer_t &a)
    {
        switch (a.what) {
        case sl_session_t::do_t::reply:
            queue_text(a.text);
            break;
        case sl_session_t::do_t::info:
            queue_info(a);
            break;
        case sl_session_t::do_t::start:
            if (!a.text.empty())
                queue_text(a.text);
            transfer_start();
            break;
        case sl_session_t::do_t::close:
            if (!a.text.empty())
                queue_text(a.text);
            drain();
            break;
        case sl_session_t::do_t::auth:
            auth_start(a.user, a.password);
            break;
        case sl_session_t::do_t::ignore:
            break;
        }
    }

    // What is queued goes out, then the connection closes.
    void drain()
    {
        if (life_ != life_t::client)
            return;
        life_ = life_t::draining;
        write_next();
    }

    // Replies count against the send queue like packets: a client asking
    // faster than it reads is not answered without bound.
    bool queue_room()
    {
        if (q_.size() < srv_.opts.queue_max)
            return true;
        end("its send queue is full of replies it does not read");
        return false;
    }

    void queue_text(std::string text)
    {
        if (!queue_room())
            return;
        q_.push_back(out_t{nullptr, std::move(text)});
        write_next();
    }

    void queue_info(const sl_session_t::answer_t &a)
    {
        if (!queue_room())
            return;
        if (sess_.proto() == sl_proto_t::v4) {
            // One packet of JSON, format J, subformat I (E for an error).
            bool error = false;
            const std::string doc =
                srv_.info_json(a.info, a.info_station, a.info_stream, &error, sess_);
            std::string t =
                sl_frame4_head('J', error ? 'E' : 'I', static_cast<uint32_t>(doc.size()), 0, {});
            t += doc;
            q_.push_back(out_t{nullptr, std::move(t)});
            write_next();
            return;
        }
        const sl_info_t level = a.info;
        const std::string xml = srv_.info_xml(level, sess_);
        for (size_t at = 0; at < xml.size(); at += INFO_CHUNK) {
            const bool last = at + INFO_CHUNK >= xml.size();
            std::array<uint8_t, SL_RECLEN> rec{};
            if (sl_pack_text(srv_.feed_opts.codes, std::string_view(xml).substr(at, INFO_CHUNK),
                             wall_us(), &rec) < 0)
                break;
            std::string t(last ? "SLINFO  " : "SLINFO *");
            t.append(reinterpret_cast<const char *>(rec.data()), rec.size());
            q_.push_back(out_t{nullptr, std::move(t)});
        }
        write_next();
    }

    // A packet as this session's protocol frames it.
    out_t packet_out(sl_packet_ptr p) const
    {
        if (sess_.proto() != sl_proto_t::v4)
            return out_t{std::move(p), {}};
        const sl_station_t &st = srv_.station;
        std::string head =
            sl_frame4_head('2', p->type == 'L' ? 'L' : 'D', static_cast<uint32_t>(SL_RECLEN),
                           p->seq, st.network + "_" + st.station);
        return out_t{std::move(p), std::move(head)};
    }

    // Whether a packet is one the client asked for: its stream, and its
    // time where the request's times apply.
    bool wanted(const sl_packet_t &p) const
    {
        // State of health turned off: not even what the archive holds of it.
        if (p.chan >= HIGH_CHNUM && !sl_soh_on())
            return false;
        if (p.end_us <= cut_us_)
            return false;
        const sl_request_t &r = sess_.request();
        if (r.end && (p.start_us > *r.end || (r.v4 && p.start_us == *r.end)))
            return false;
        return sess_.selected(srv_.feed_opts.codes.location, p.channel, p.type);
    }

    // The same for a record of the index, before it is packed.
    bool wanted(const sl_index_entry_t &e) const
    {
        if (e.nsamp == 0 || (e.chan >= HIGH_CHNUM && !sl_soh_on()))
            return false;
        if (e.end_us() <= cut_us_)
            return false;
        const sl_request_t &r = sess_.request();
        if (r.end && (e.start_us > *r.end || (r.v4 && e.start_us == *r.end)))
            return false;
        const sl_codes_t &codes = srv_.feed_opts.codes;
        const std::string code = e.chan == SL_CHAN_LCQ   ? std::string(SL_SOH_LCQ)
                                 : e.chan == SL_CHAN_LOG ? std::string(SL_SOH_LOG)
                                                         : sl_channel_code(codes, e.chan, e.freq);
        return sess_.selected(codes.location, code, sl_stream_type(e.chan));
    }

    // From the index: the records from next_seq_ on, up to where the memory
    // begins, packed again from the files.
    void index_start()
    {
        replay_ = std::make_unique<sl_replay_t>(srv_.feed_opts.data_dir, srv_.feed_opts.codes,
                                                &srv_.feed.sohlog(), srv_.log);
        phase_ = phase_t::index;
    }

    // Where the transfer starts: a number held resumes right there for
    // every stream; a begin time (alone, or with a number no longer held)
    // takes every record that ends after it.
    void transfer_start()
    {
        timer_.cancel();
        const sl_ring_t &ring = srv_.ring;
        const sl_resume_t at = sl_resume_find(sess_.request(), ring, srv_.feed.index());
        if (at.how == sl_resume_t::how_t::oldest)
            srv_.log(LOG_INFO, name_ + ": sequence number not held; from the oldest held");
        if (at.how == sl_resume_t::how_t::since && sess_.request().seq)
            srv_.log(LOG_INFO, name_ + ": sequence number not held; from the records that "
                                       "end after the time given");
        cut_us_ = at.since_us;
        next_seq_ = at.seq;
        begin_seq_ = next_seq_;
        if (next_seq_ < ring.first_seq())
            index_start();
        else
            phase_ = phase_t::memory;
        pump();
    }

    // Whether a time window has been sent whole.
    bool window_done() const
    {
        const sl_request_t &r = sess_.request();
        if (!r.end)
            return false;
        for (unsigned ch = 0; ch < HIGH_CHNUM; ++ch) {
            const int64_t n = srv_.feed.next_us(ch);
            if (n != 0 && n <= *r.end)
                return false;
        }
        return true;
    }

    // Moves packets into the send queue while it has room.
    void pump()
    {
        if (life_ != life_t::client)
            return;
        sl_ring_t &ring = srv_.ring;
        if (phase_ == phase_t::index) {
            if (q_.size() >= srv_.opts.queue_max)
                return; // write_next comes back here
            if (lead_wait())
                return; // lead_timer_ comes back here
            if (pump_index()) {
                // Give the other clients their turn before the next step.
                asio::post(srv_.io, [self = this->shared_from_this()] { self->pump(); });
                return;
            }
            replay_.reset();
            phase_ = phase_t::memory;
        }
        if (phase_ != phase_t::memory)
            return;
        while (q_.size() < srv_.opts.queue_max) {
            if (next_seq_ < ring.first_seq()) {
                // Behind the memory: the index has the rest.
                index_start();
                asio::post(srv_.io, [self = this->shared_from_this()] { self->pump(); });
                break;
            }
            if (next_seq_ >= ring.next_seq()) {
                const auto kind = sess_.request().kind;
                if (kind == sl_request_t::kind_t::fetch || window_done()) {
                    q_.push_back(out_t{nullptr, std::string(SL_END)});
                    phase_ = phase_t::done;
                    drain();
                    return;
                }
                break;
            }
            const sl_packet_ptr *p = ring.at(next_seq_);
            if (p != nullptr && *p && (*p)->awaited)
                break; // packed when the files bring it; the feed says so
            ++next_seq_;
            if (p != nullptr && *p && wanted(**p))
                q_.push_back(packet_out(*p));
        }
        write_next();
    }

    // Whether this client reads the index at a time before t_us and can
    // take more now (it waits for its CPU turn, not for its network), its
    // window reaching t_us.
    bool index_behind(int64_t t_us, int64_t until_us) const override
    {
        if (phase_ != phase_t::index || life_ != life_t::client || at_us_ == INT64_MIN ||
            at_us_ >= t_us || q_.size() >= srv_.opts.queue_max)
            return false;
        const sl_request_t &r = sess_.request();
        return !r.end || *r.end >= until_us;
    }

    // Clients reading the index at nearly the same time share the packets
    // packed for them (the cache): one far ahead of another that is busy
    // waits a little for it, so that the records are packed once for both
    // and not again after the cache let them go. A wait is bounded: after
    // LEAD_WAIT_MS the client has its turn anyway.
    bool lead_wait()
    {
        if (at_us_ == INT64_MIN)
            return false;
        const int64_t now = mono_ms();
        if (lead_since_ms_ != 0 && now - lead_since_ms_ >= LEAD_WAIT_MS) {
            lead_since_ms_ = 0;
            return false;
        }
        bool behind = false;
        for (const std::weak_ptr<conn_base_t> &w : srv_.conns) {
            const std::shared_ptr<conn_base_t> c = w.lock();
            if (c && c.get() != this && c->index_behind(at_us_ - LEAD_US, at_us_)) {
                behind = true;
                break;
            }
        }
        if (!behind) {
            lead_since_ms_ = 0;
            return false;
        }
        if (lead_since_ms_ == 0)
            lead_since_ms_ = now;
        lead_timer_.expires_after(std::chrono::milliseconds(LEAD_POLL_MS));
        lead_timer_.async_wait(
            [self = this->shared_from_this()](const boost::system::error_code &ec) {
                if (!ec)
                    self->pump();
            });
        return true;
    }

    // One step of the index phase; false once it reached the memory.
    bool pump_index()
    {
        const sl_index_t &idx = srv_.feed.index();
        const sl_request_t &r = sess_.request();
        const int64_t lo = cut_us_;
        const int64_t hi = r.end ? *r.end : INT64_MAX;
        const size_t room = std::min(ARCHIVE_STEP, srv_.opts.queue_max - q_.size());
        std::vector<sl_replay_item_t> items;
        size_t scanned = 0;
        while (items.size() < room && scanned < INDEX_SCAN) {
            next_seq_ = std::max(next_seq_, idx.first_seq());
            // Blocks with nothing of the window are passed over.
            next_seq_ = idx.find_span(next_seq_, lo, hi);
            const uint64_t stop = srv_.ring.first_seq();
            if (next_seq_ >= stop)
                break;
            const auto v =
                idx.read(next_seq_, static_cast<size_t>(std::min<uint64_t>(
                                        {INDEX_READ, INDEX_SCAN - scanned, stop - next_seq_})));
            if (v.empty())
                break;
            for (const sl_index_entry_t &e : v) {
                if (items.size() >= room)
                    break;
                if (wanted(e))
                    items.push_back({next_seq_, e});
                ++next_seq_;
                ++scanned;
            }
        }
        // Packets another client had packed come from the cache; the rest
        // are packed again, in number order, and held there for the others.
        std::vector<sl_packet_ptr> got(items.size());
        std::vector<sl_replay_item_t> miss;
        for (size_t i = 0; i < items.size(); ++i) {
            got[i] = srv_.cache.find(items[i].seq);
            if (!got[i])
                miss.push_back(items[i]);
        }
        if (!miss.empty()) {
            size_t at = 0;
            replay_->pack(miss, [&](uint64_t seq, sl_rec_t &&rec) {
                while (at < items.size() && items[at].seq != seq)
                    ++at;
                if (at == items.size())
                    return;
                got[at] = sl_packet_make(seq, rec);
                srv_.cache.put(got[at]);
            });
        }
        if (!items.empty())
            at_us_ = items.back().e.start_us;
        for (sl_packet_ptr &p : got)
            if (p)
                q_.push_back(packet_out(std::move(p)));
        write_next();
        return next_seq_ < srv_.ring.first_seq();
    }

    void write_next()
    {
        if (writing_ || (life_ != life_t::client && life_ != life_t::draining))
            return;
        if (q_.empty()) {
            if (life_ == life_t::draining)
                finish();
            return;
        }
        writing_ = true;
        std::vector<asio::const_buffer> bufs;
        if (ws_) {
            // One message for each item.
            q_.front().bufs(&bufs);
            ws_->async_write(
                bufs, [self = this->shared_from_this()](const boost::system::error_code &ec,
                                                        size_t n) { self->written(ec, 1, n); });
            return;
        }
        size_t count = 0;
        for (; count < q_.size() && count < WRITE_GATHER; ++count)
            q_[count].bufs(&bufs);
        asio::async_write(
            sock_, bufs,
            [self = this->shared_from_this(), count](const boost::system::error_code &ec,
                                                     size_t n) { self->written(ec, count, n); });
    }

    void written(const boost::system::error_code &ec, size_t count, size_t bytes)
    {
        writing_ = false;
        if (ended())
            return;
        if (ec) {
            end(ec.message());
            return;
        }
        for (size_t i = 0; i < count; ++i) {
            if (q_.front().pkt) {
                ++packets_;
                sl_status_served_add(1);
            }
            q_.pop_front();
        }
        bytes_ += bytes;
        moved_ms_ = mono_ms();
        pump();
        write_next();
    }

    // Everything is sent: close as the transport does it. A WebSocket
    // peer is sent the close frame and has SL_WS_CLOSE_SEC to answer it.
    void finish()
    {
        if (!ws_) {
            if constexpr (TLS)
                tls_close("done");
            else
                end("done");
            return;
        }
        life_ = life_t::ws_closing;
        timer_.expires_after(std::chrono::seconds(SL_WS_CLOSE_SEC));
        timer_.async_wait([self = this->shared_from_this()](const boost::system::error_code &ec) {
            if (!ec)
                self->end("done; the client did not answer the close within " +
                          std::to_string(SL_WS_CLOSE_SEC) + " s");
        });
        ws_->async_close(websocket::close_code::normal,
                         [self = this->shared_from_this()](const boost::system::error_code &ec) {
                             self->end(ec ? "closing: " + ec.message() : std::string("done"));
                         });
    }

    // TLS without WebSocket: the close announced (close_notify) and the
    // peer's awaited for at most SL_WS_CLOSE_SEC, then the socket closed.
    // No read may run beside the shutdown: the one waiting is cancelled.
    void tls_close(const std::string &why)
    {
        if constexpr (TLS) {
            life_ = life_t::ws_closing;
            boost::system::error_code ec;
            beast::get_lowest_layer(sock_).cancel(ec);
            timer_.expires_after(std::chrono::seconds(SL_WS_CLOSE_SEC));
            timer_.async_wait(
                [self = this->shared_from_this(), why](const boost::system::error_code &e) {
                    if (!e)
                        self->end(why);
                });
            sock_.async_shutdown([self = this->shared_from_this(),
                                  why](const boost::system::error_code &) { self->end(why); });
        } else {
            end(why);
        }
    }

    sl_server_t::impl_t &srv_;
    sl_tls_ctx_ptr tls_; // TLS: the context its stream was made with, kept past a reload
    Stream sock_;
    std::optional<websocket::stream<Stream>> ws_; // after an upgrade: owns the stream
    asio::steady_timer timer_;                    // the handshake's time limit, then the close's
    asio::steady_timer lead_timer_;               // index phase: waiting for those behind
    asio::steady_timer auth_timer_;               // a login's answer held back
    bool auth_pending_ = false;                   // a login is being checked
    int64_t auth_delay_ms_ = 0;                   // what the address's failures added to it
    std::string held_;                            // bytes come while a login is checked
    std::array<uint8_t, READ_BUF> raw_{};
    std::string head_;      // first bytes, until plain or HTTP is known
    beast::flat_buffer rx_; // HTTP request and WebSocket messages
    std::optional<http::request_parser<http::string_body>> parser_;
    sl_lines_t lines_;
    sl_session_t sess_;
    life_t life_ = life_t::sniffing;
    std::deque<out_t> q_;          // what is still to be sent, front first
    bool writing_ = false;         // a write is under way (one at a time)
    int64_t moved_ms_ = mono_ms(); // when the send queue last moved
    phase_t phase_ = phase_t::handshake;
    std::unique_ptr<sl_replay_t> replay_; // index phase: packs the index's records again
    int64_t cut_us_ = INT64_MIN;          // records that end at or before this are not sent
    int64_t at_us_ = INT64_MIN;           // index phase: the start of the last record queued
    int64_t lead_since_ms_ = 0;           // index phase: waiting for those behind since
    uint64_t next_seq_ = 0;               // the next number to look at
    uint64_t begin_seq_ = 0;
    uint64_t packets_ = 0, bytes_ = 0;
    std::string host_, name_;
    unsigned port_ = 0;
    int64_t opened_us_;            // when it connected
    std::array<uint8_t, 16> addr_; // the client's address, IPv4 mapped into IPv6
};

} // namespace

sl_info_t_data sl_server_t::impl_t::info_data(bool streams, bool gaps, bool with_conns,
                                              const sl_session_t &sess)
{
    sl_info_t_data d;
    d.version = station.version;
    d.organization = station.organization;
    d.started_us = started_us;
    d.network = station.network;
    d.station = station.station;
    d.description = station.description;
    const std::string hello = sl_text_hello(station.version, station.organization);
    d.hello = hello.substr(0, hello.find('\r'));
    d.begin_seq = feed.index().size() > 0 ? feed.index().first_seq() : ring.first_seq();
    d.end_seq = ring.next_seq() - 1;
    if (streams) {
        d.streams = feed.streams();
        std::erase_if(d.streams, [&](const sl_info_stream_t &st) {
            return !sess.permitted(st.location, st.channel);
        });
        const sl_index_t &idx = feed.index();
        if (gaps)
            for (sl_info_stream_t &st : d.streams)
                for (unsigned ch = 0; ch < HIGH_CHNUM; ++ch) {
                    if (st.channel != sl_channel_code(feed_opts.codes, ch, idx.span(ch).freq))
                        continue;
                    const auto &v = idx.stretches(ch);
                    for (size_t i = 1; i < v.size(); ++i)
                        st.gaps.emplace_back(v[i - 1].second, v[i].first);
                    break;
                }
    }
    // Who else is connected is the station's health, as /status.json is:
    // shown only to a session that may read that.
    if (with_conns && sess.access().status)
        for (const auto &w : conns)
            if (auto c = w.lock())
                d.conns.push_back(c->info());
    return d;
}

std::string sl_server_t::impl_t::info_xml(sl_info_t level, const sl_session_t &sess)
{
    static constexpr const char *NAMES[] = {"ID",      "CAPABILITIES", "STATIONS",
                                            "STREAMS", "GAPS",         "CONNECTIONS",
                                            "ALL",     "UNKNOWN",      "UNKNOWN"};
    const bool all = level == sl_info_t::all;
    const sl_info_t_data d =
        info_data(level == sl_info_t::streams || level == sl_info_t::gaps || all,
                  level != sl_info_t::streams, level == sl_info_t::connections || all, sess);
    return sl_text_info(NAMES[static_cast<int>(level)], d);
}

std::string sl_server_t::impl_t::info_json(sl_info_t item, std::string_view station_pattern,
                                           std::string_view stream_pattern, bool *error,
                                           const sl_session_t &sess)
{
    const sl_info_t_data d =
        info_data(item == sl_info_t::streams, false, item == sl_info_t::connections, sess);
    return sl_text_info4(item, d, station_pattern, stream_pattern, error);
}

size_t sl_server_t::impl_t::from_address(const std::array<uint8_t, 16> &a) const
{
    size_t n = 0;
    for (const auto &w : conns)
        if (auto c = w.lock(); c && c->address() == a)
            ++n;
    return n;
}

void sl_server_t::impl_t::forget(const conn_base_t *c)
{
    conns.remove_if([c](const std::weak_ptr<conn_base_t> &w) {
        const auto p = w.lock();
        return !p || p.get() == c;
    });
}

int64_t sl_server_t::impl_t::auth_check(const std::string &user, const std::string &password,
                                        const std::array<uint8_t, 16> &addr, auth_fn fn)
{
    int64_t delay = 0;
    const auto f = fails.find(addr);
    if (f != fails.end() && mono_ms() - f->second.first_ms < AUTH_WINDOW_MS &&
        f->second.count >= AUTH_FREE)
        delay =
            std::min(AUTH_DELAY_MAX_MS, AUTH_STEP_MS << std::min(f->second.count - AUTH_FREE, 15u));
    // The users as they are now: a reload meanwhile does not pull them away.
    asio::post(hasher,
               [this, u = users, user, pw = std::string(password), fn = std::move(fn)]() mutable {
                   std::optional<sl_access_t> a;
                   if (const sl_user_t *found = sl_users_verify(*u, user, pw))
                       a = sl_user_access(*found);
                   explicit_bzero(pw.data(), pw.size());
                   asio::post(io, [a = std::move(a), fn = std::move(fn)]() { fn(a); });
               });
    return delay;
}

void sl_server_t::impl_t::auth_failed(const std::array<uint8_t, 16> &addr, const std::string &who)
{
    const int64_t now = mono_ms();
    auth_fails_t &f = fails[addr];
    if (now - f.first_ms >= AUTH_WINDOW_MS) {
        f.count = 0;
        f.first_ms = now;
    }
    ++f.count;
    if (f.count >= AUTH_FREE && now - f.logged_ms >= AUTH_LOG_MS) {
        f.logged_ms = now;
        const int64_t next =
            std::min(AUTH_DELAY_MAX_MS, AUTH_STEP_MS << std::min(f.count - AUTH_FREE, 15u));
        log(LOG_WARNING, who + ": " + std::to_string(f.count) + " failed logins within " +
                             std::to_string(AUTH_WINDOW_MS / 1000) +
                             " s; its logins are answered " + std::to_string(next) +
                             " ms late from now on");
    }
    // The table stays small: addresses whose window is over go.
    if (fails.size() > 4096)
        std::erase_if(fails,
                      [now](const auto &kv) { return now - kv.second.first_ms >= AUTH_WINDOW_MS; });
}

bool sl_server_t::impl_t::admit(tcp::socket &sock, std::array<uint8_t, 16> *addr)
{
    boost::system::error_code e2;
    const tcp::endpoint ep = sock.remote_endpoint(e2);
    std::array<uint8_t, 16> a{};
    if (!e2) {
        if (ep.address().is_v4()) {
            a[10] = a[11] = 0xff;
            const auto b = ep.address().to_v4().to_bytes();
            std::copy(b.begin(), b.end(), a.begin() + 12);
        } else {
            a = ep.address().to_v6().to_bytes();
        }
    }
    conns.remove_if([](const std::weak_ptr<conn_base_t> &w) { return w.expired(); });
    const std::string who = e2 ? "?" : ep.address().to_string();
    if (e2 || !sl_allowed(opts.allow, a)) {
        log(LOG_NOTICE, who + ": refused: not in an allowed range");
    } else if (conns.size() >= opts.max_connections) {
        log(LOG_WARNING,
            who + ": refused: " + std::to_string(opts.max_connections) + " connections are open");
    } else if (from_address(a) >= per_address_max()) {
        log(LOG_WARNING, who + ": refused: " + std::to_string(per_address_max()) +
                             " connections from this address are open");
    } else {
        sock.set_option(tcp::no_delay(true), e2);
        *addr = a;
        return true;
    }
    sock.close(e2);
    return false;
}

// The limits apply at the accept, before any TLS handshake: a flood of
// connections that never finish one holds no more than its slots.
template <typename Stream> void sl_server_t::impl_t::accept(tcp::acceptor &acc)
{
    acc.async_accept([this, &acc](const boost::system::error_code &ec, tcp::socket sock) {
        if (stopped)
            return;
        std::array<uint8_t, 16> a{};
        if (!ec && admit(sock, &a)) {
            std::shared_ptr<conn_base_t> c;
            if constexpr (std::is_same_v<Stream, tls_stream_t>) {
                auto t =
                    std::make_shared<conn_t<Stream>>(*this, Stream(std::move(sock), *tls), a, tls);
                c = t;
                conns.push_back(c);
                log(LOG_INFO, t->name() + ": connected over TLS");
                t->start();
            } else {
                auto t = std::make_shared<conn_t<Stream>>(*this, std::move(sock), a, nullptr);
                c = t;
                conns.push_back(c);
                log(LOG_INFO, t->name() + ": connected");
                t->start();
            }
        } else if (ec == asio::error::operation_aborted) {
            return;
        }
        accept<Stream>(acc);
    });
}

sl_server_t::sl_server_t(asio::io_context &io, const sl_server_opts_t &opts,
                         const sl_station_t &station, const sl_feed_opts_t &feed_opts,
                         sl_ring_t &ring, sl_feed_t &feed, sl_log_fn log)
    : impl_(std::make_unique<impl_t>(io, opts, station, feed_opts, ring, feed, std::move(log)))
{
}

sl_server_t::~sl_server_t() = default;

namespace
{

// Opens, binds and listens; 0, or -1 with *err set.
int listen_on(tcp::acceptor &acc, const std::string &host, uint16_t port, std::string *err)
{
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(host, ec);
    if (ec) {
        *err = "bad listening address " + host;
        return -1;
    }
    const tcp::endpoint ep(addr, port);
    acc.open(ep.protocol(), ec);
    if (!ec)
        acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) {
        *err = "cannot open a socket: " + ec.message();
        return -1;
    }
    if (addr.is_v6()) {
        boost::system::error_code ignored; // IPv4 clients too, where the system allows it
        acc.set_option(asio::ip::v6_only(false), ignored);
    }
    acc.bind(ep, ec);
    if (!ec)
        acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        *err = "cannot listen on " + host + " port " + std::to_string(port) + ": " + ec.message();
        return -1;
    }
    return 0;
}

} // namespace

int sl_server_t::start(std::string *err)
{
    impl_t &s = *impl_;
    if (s.opts.plain) {
        if (listen_on(s.acceptor, s.opts.host, s.opts.port, err) != 0)
            return -1;
        s.accept<tcp::socket>(s.acceptor);
    }
    if (s.opts.tls) {
        if (!s.tls) {
            *err = "TLS port without a certificate";
            return -1;
        }
        if (listen_on(s.tls_acceptor, s.opts.tls_host, s.opts.tls_port, err) != 0)
            return -1;
        s.accept<tls_stream_t>(s.tls_acceptor);
    }
    return 0;
}

void sl_server_t::tls_set(sl_tls_ctx_ptr ctx)
{
    impl_->tls = std::move(ctx);
}

void sl_server_t::users_set(std::vector<sl_user_t> users)
{
    impl_->users = std::make_shared<const std::vector<sl_user_t>>(std::move(users));
}

void sl_server_t::stop()
{
    impl_t &s = *impl_;
    s.stopped = true;
    boost::system::error_code ec;
    s.acceptor.close(ec);
    s.tls_acceptor.close(ec);
    // A copy: each leaves the list as it ends.
    std::vector<std::shared_ptr<conn_base_t>> open;
    for (const auto &w : s.conns)
        if (auto c = w.lock())
            open.push_back(std::move(c));
    for (const auto &c : open)
        c->end("server stopping");
    s.conns.clear();
}

void sl_server_t::packets_new()
{
    // A copy: a connection may close, and leave the list, on the way.
    std::vector<std::shared_ptr<conn_base_t>> open;
    for (const auto &w : impl_->conns)
        if (auto c = w.lock())
            open.push_back(std::move(c));
    for (const auto &c : open)
        c->packets_new();
}

uint16_t sl_server_t::port() const
{
    return static_cast<uint16_t>(impl_->port_now());
}

uint16_t sl_server_t::tls_port() const
{
    return static_cast<uint16_t>(impl_->tls_port_now());
}
