/*
 * Accepts client connections and relays their HTTP requests and CONNECT tunnels to the origin or
 * to a configured upstream proxy. A conn joins two sides, and two modes say what the bytes
 * arriving on either of them are for. GIO callbacks record what happened and call advance, which
 * runs up_step and down_step; these use up buffered bytes and start the next read or write.
 * Pending operations hold the references that keep a conn alive. The state is global and has no
 * locks, so everything has to run on the main loop's thread, after fwd_proxy_serve has set it up.
 */
#include "fwd_proxy.h"

#include <libsoup/soup.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "fwd_http.h"
#include "fwd_message.h"
#include "fwd_settings.h"

namespace {

using owned_headers = owned<SoupMessageHeaders, soup_message_headers_unref>;

// One read brings at most 16384 bytes. While a body is relayed, about one such block is being
// written and one more is read ahead, so this also sets the memory a direction takes.
constexpr size_t READ_SIZE = 16 * 1024;
// A refused or finished client gets this long to read the answer before
// its further bytes stop being read and the socket closes.
constexpr unsigned LINGER_S = 2;
// Connections beyond the limit that are being answered 503 at once; any
// more are closed without an answer.
constexpr unsigned REFUSING_MAX = 32;
constexpr const char *VIA = "1.1 harrowd-forwarder";
constexpr guint STATUS_HEADER_FIELDS_TOO_LARGE = 431;
constexpr guint STATUS_LOOP_DETECTED = 508;

// libsoup knows no phrase for the newer codes that the forwarder answers.
const char *phrase(guint status)
{
    switch (status) {
    case STATUS_HEADER_FIELDS_TOO_LARGE:
        return "Request Header Fields Too Large";
    case STATUS_LOOP_DETECTED:
        return "Loop Detected";
    default:
        return soup_status_get_phrase(status);
    }
}

// What the connection waits for: it decides what the timer does.
enum class phase { HEAD, KEEPALIVE, CONNECTING, RESPONSE, TRANSFER, LINGER };

unsigned phase_seconds(phase p)
{
    switch (p) {
    case phase::HEAD:
        return FWD_HEADER_TIMEOUT_S;
    case phase::KEEPALIVE:
        return FWD_KEEPALIVE_TIMEOUT_S;
    case phase::CONNECTING:
        return FWD_CONNECT_TIMEOUT_S;
    case phase::RESPONSE:
    case phase::TRANSFER:
        return FWD_IDLE_TIMEOUT_S;
    case phase::LINGER:
        return LINGER_S;
    }
    // The switch covers every enumerator; this return is for the compiler, which has to reckon
    // with other values in an enum.
    return FWD_IDLE_TIMEOUT_S;
}

// What the bytes from the client are for.
enum class up_mode { HEAD, WAIT, BODY, TUNNEL, DISCARD };
// What the bytes from the server (origin or upstream) are for.
enum class down_mode { NONE, HEAD, BODY, TUNNEL };

// One end: its connection, what was read and not yet used, what waits to
// be written. At most one read and one write are under way at a time.
struct side {
    owned_object<GSocketConnection> connection;
    // The server side gets a fresh one for each connect, since a cancelled one would fail the next
    // operation at once.
    owned_object<GCancellable> cancellable;
    // Counts the server connections of a client connection, so that the
    // callbacks of one that was dropped know it.
    unsigned generation = 0;
    // Bytes past the current head or body stay here, so a pipelined request is found when the
    // answer before it is done.
    std::string in;
    std::string queued;
    // Set by a read of zero bytes. `in` may still hold data then, so the steps look at that before
    // they act on the end.
    bool eof = false;
    bool reading = false;
    bool writing = false;
    // The sending half towards this end was shut down. It prevents a second shutdown, and a tunnel
    // is over when both sides have it set.
    bool shut = false;

    GSocket *socket() const { return g_socket_connection_get_socket(connection.get()); }
    // True when all that was sent has been handed to the kernel. The relaying steps wait for this
    // before they take more, which passes a slow receiver's pace back to the sender.
    bool drained() const { return !writing && queued.empty(); }
};

// A body on its way: how it is delimited where it comes from, and whether
// it goes on chunked.
struct body_copy {
    fwd_body from;
    // Bytes still to come; it matters for LENGTH framing alone.
    uint64_t remaining = 0;
    chunked_decoder decoder;
    bool chunked_out = false;
};

struct conn;
using conn_ptr = std::shared_ptr<conn>;

// One request as parsed. It is replaced as a whole between requests, so that nothing of one
// carries over into the next on the same connection.
struct request {
    std::string method;
    SoupHTTPVersion version = SOUP_HTTP_1_1;
    bool is_connect = false;
    bool is_head = false;
    http_authority target;
    // What follows the authority in an absolute target; it stays empty for CONNECT.
    std::string origin_form;
    owned_headers headers;
    fwd_body body;
    bool keep_alive = false;
    // Empty means a direct connection. It is a copy, so a change of the settings does not affect a
    // request under way.
    std::optional<fwd_upstream> upstream;
};

std::vector<owned_object<GSocketAddress>> own_addresses;
owned_object<GSocketClient> connector;
// Called without a test for null, so it has to be set before the first connection is accepted.
void (*notify_changed)(unsigned) = nullptr;
// Raw pointers that own nothing; the constructor and destructor of conn keep the set in step with
// what exists.
std::unordered_set<conn *> every;
unsigned counted_open = 0;
unsigned refusing = 0;

void advance(const conn_ptr &c);

gboolean timer_dispatch(GSource *source, GSourceFunc callback, gpointer data) noexcept
{
    // The deadline is cleared before the callback because the callback may set a new one through
    // set_phase. Without the reset the source would stay ready and fire again at once.
    g_source_set_ready_time(source, -1);
    return callback(data);
}
// No prepare or check function is needed: the source becomes ready through its ready time alone.
GSourceFuncs timer_funcs = {nullptr, nullptr, timer_dispatch, nullptr};

gboolean on_timer(gpointer data) noexcept;

// Has to be held by a shared_ptr, since on_timer and fwd_proxy_stop call shared_from_this. The
// timer has just a raw pointer and does not keep the connection alive.
struct conn : std::enable_shared_from_this<conn> {
    side client;
    side server;
    owned_source timer;
    phase at = phase::HEAD;
    // Const, so that the destructor lowers the same counter that the constructor raised.
    const bool counted;
    bool closed = false;
    // Answer, then close: the client's further bytes are discarded.
    bool closing = false;
    request req;
    up_mode up = up_mode::HEAD;
    down_mode down = down_mode::NONE;
    body_copy up_body;
    body_copy down_body;
    // A response head (relayed or the forwarder's own) went to the client.
    bool answered = false;
    // True also for a request without a body. While it is false, the client's next bytes are the
    // rest of a body and must not be parsed as a request.
    bool request_body_done = true;
    bool close_after_response = false;
    bool timed_out = false;

    conn(GSocketConnection *connection, bool counted_) : counted(counted_)
    {
        // The signal only lends the connection, so a reference of our own is taken.
        client.connection.reset(G_SOCKET_CONNECTION(g_object_ref(connection)));
        client.cancellable.reset(g_cancellable_new());
        timer.reset(g_source_new(&timer_funcs, sizeof(GSource)));
        g_source_set_callback(timer.get(), on_timer, this, nullptr);
        g_source_attach(timer.get(), nullptr);
        every.insert(this);
        if (counted) {
            ++counted_open;
            notify_changed(counted_open);
        } else {
            ++refusing;
        }
    }
    conn(const conn &) = delete;
    conn &operator=(const conn &) = delete;
    ~conn()
    {
        every.erase(this);
        if (counted) {
            --counted_open;
            notify_changed(counted_open);
        } else {
            --refusing;
        }
    }
};

// Starts the phase's time from now, even if the phase stays the same. LINGER, for example, puts
// the deadline 2 * 1000000 microseconds ahead on the monotonic clock, which changes of the wall
// clock do not move.
void set_phase(conn &c, phase p)
{
    c.at = p;
    g_source_set_ready_time(c.timer.get(),
                            g_get_monotonic_time() + gint64(phase_seconds(p)) * G_USEC_PER_SEC);
}

// Bytes moved: the idle bounds count from now. The header bound does not
// move, so that a trickle of bytes cannot hold a connection open.
void touch(conn &c)
{
    if (c.at == phase::RESPONSE || c.at == phase::TRANSFER)
        set_phase(c, c.at);
}

void shut_down(side &s)
{
    if (s.connection)
        g_socket_shutdown(s.socket(), TRUE, TRUE, nullptr);
}

// Ends the connection at once: the operations under way are cancelled,
// and it goes when their callbacks have run.
void finish(conn &c)
{
    if (c.closed)
        return;
    // Set before the cancels: the callbacks that follow check it and return without touching the
    // state, and releasing their operation drops their reference to the connection.
    c.closed = true;
    g_source_set_ready_time(c.timer.get(), -1);
    for (side *s : {&c.client, &c.server}) {
        if (s->cancellable)
            g_cancellable_cancel(s->cancellable.get());
        shut_down(*s);
    }
}

// Drops the server connection of the current request, if any.
void drop_server(conn &c)
{
    side &s = c.server;
    if (s.cancellable)
        g_cancellable_cancel(s.cancellable.get());
    shut_down(s);
    // The number outlives the reset. A read started at generation 4 still points at this side,
    // finds 5 when its callback runs and returns, so its bytes do not land in the buffer of the
    // next server connection.
    const unsigned generation = s.generation + 1;
    s = side();
    s.generation = generation;
    c.down = down_mode::NONE;
}

// Owns the buffer and a reference to the connection, so both outlast the read even if the side is
// reset in the meantime.
struct read_op {
    conn_ptr c;
    side *s;
    unsigned generation;
    std::unique_ptr<char[]> buffer;
};

void io_failed(const conn_ptr &c, side &s, const GError *error);

void on_read(GObject *source, GAsyncResult *result, gpointer data) noexcept
{
    const std::unique_ptr<read_op> op(static_cast<read_op *>(data));
    g_autoptr(GError) error = nullptr;
    const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
    conn &c = *op->c;
    // A late callback must not clear `reading` either, since the flag may by now belong to a newer
    // read on the same side.
    if (c.closed || op->s->generation != op->generation)
        return;
    side &s = *op->s;
    s.reading = false;
    if (n < 0) {
        // A failed server may leave an answer queued for the client; the advance that follows
        // starts discarding the client's input while that is written.
        io_failed(op->c, s, error);
        advance(op->c);
        return;
    }
    if (n == 0) {
        s.eof = true;
    } else {
        s.in.append(op->buffer.get(), size_t(n));
        touch(c);
    }
    advance(op->c);
}

// Does nothing if a read is pending, the end was seen or there is no connection, so the steps can
// ask again on each pass. The callback runs later from the main loop, not from within this call.
void want_read(const conn_ptr &c, side &s)
{
    if (s.reading || s.eof || !s.connection)
        return;
    s.reading = true;
    auto *op = new read_op{c, &s, s.generation, std::make_unique<char[]>(READ_SIZE)};
    g_input_stream_read_async(g_io_stream_get_input_stream(G_IO_STREAM(s.connection.get())),
                              op->buffer.get(), READ_SIZE, G_PRIORITY_DEFAULT,
                              s.cancellable.get(), on_read, op);
}

// Holds the bytes itself because GIO writes from the caller's memory, which has to stay in place
// until the callback.
struct write_op {
    conn_ptr c;
    side *s;
    unsigned generation;
    std::string data;
};

void start_write(const conn_ptr &c, side &s);

void on_written(GObject *source, GAsyncResult *result, gpointer data) noexcept
{
    const std::unique_ptr<write_op> op(static_cast<write_op *>(data));
    g_autoptr(GError) error = nullptr;
    const gboolean ok = g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr,
                                                         &error);
    conn &c = *op->c;
    if (c.closed || op->s->generation != op->generation)
        return;
    side &s = *op->s;
    s.writing = false;
    if (!ok) {
        io_failed(op->c, s, error);
        advance(op->c);
        return;
    }
    touch(c);
    // The steps wait for a drained side, so there is no use in running them while more is queued.
    if (!s.queued.empty())
        start_write(op->c, s);
    else
        advance(op->c);
}

void start_write(const conn_ptr &c, side &s)
{
    s.writing = true;
    // Takes the whole queue over, so a send during the write fills a new string and cannot move
    // the bytes being written.
    auto *op = new write_op{c, &s, s.generation, std::exchange(s.queued, std::string())};
    g_output_stream_write_all_async(g_io_stream_get_output_stream(G_IO_STREAM(s.connection.get())),
                                    op->data.data(), op->data.size(), G_PRIORITY_DEFAULT,
                                    s.cancellable.get(), on_written, op);
}

// Accepts any amount without holding the caller back; the relaying steps therefore check drained
// first. If three pieces come during one write, they go out together in the next.
void send(const conn_ptr &c, side &s, std::string_view data)
{
    if (data.empty())
        return;
    s.queued.append(data);
    if (!s.writing)
        start_write(c, s);
}

// The forwarder's own answer, then the close; or the close alone once
// something else was answered.
void reply_error(const conn_ptr &c, guint status, const std::string &why)
{
    // Once a response head went out, a second one would be taken for part of the body, so the cut
    // connection has to signal the failure.
    if (c->answered) {
        finish(*c);
        return;
    }
    // This raises the generation too, so a connect or read still pending for the server is ignored
    // when it returns.
    drop_server(*c);
    c->answered = true;
    // With this set, advance shuts down the sending half when the answer is written. Reading goes
    // on in DISCARD mode, because closing a socket with unread bytes can reset it and destroy the
    // answer on its way.
    c->closing = true;
    c->up = up_mode::DISCARD;
    c->client.in.clear();
    const std::string body = "harrowd-forwarder: " + why + "\n";
    g_autofree gchar *head = g_strdup_printf(
        "HTTP/1.1 %u %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %zu\r\n"
        "Connection: close\r\n\r\n",
        status, phrase(status), body.size());
    send(c, c->client, std::string(head) + body);
}

void io_failed(const conn_ptr &c, side &s, const GError *error)
{
    // Without a client there is nobody to answer, so both sides end.
    if (&s == &c->client) {
        finish(*c);
        return;
    }
    const bool timed_out = c->timed_out || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    if (!c->answered)
        g_message("The connection to %s failed: %s", c->req.upstream ? "the upstream proxy" : "the origin",
                  error->message);
    reply_error(c, timed_out ? SOUP_STATUS_GATEWAY_TIMEOUT : SOUP_STATUS_BAD_GATEWAY,
                std::string(c->req.upstream ? "the upstream proxy" : "the server") + " failed: " +
                    error->message);
}

gboolean on_timer(gpointer data) noexcept
{
    // The raw pointer is turned into a reference, so the connection stays while the handlers and
    // advance run.
    const conn_ptr c = static_cast<conn *>(data)->shared_from_this();
    switch (c->at) {
    case phase::HEAD:
        // A client that sent nothing gets no answer, one with a partial head gets a 408. Leading
        // empty lines were removed by up_step, so they count as nothing.
        if (c->client.in.empty())
            finish(*c);
        else
            reply_error(c, SOUP_STATUS_REQUEST_TIMEOUT, "the request's header block did not come in time");
        break;
    case phase::KEEPALIVE:
    case phase::LINGER:
        finish(*c);
        break;
    case phase::CONNECTING:
    case phase::RESPONSE:
        c->timed_out = true;
        if (!c->answered)
            g_message("%s did not answer in time", c->req.upstream ? "The upstream proxy" : "The origin");
        reply_error(c, SOUP_STATUS_GATEWAY_TIMEOUT,
                    std::string(c->req.upstream ? "the upstream proxy" : "the server") +
                        " did not answer in time");
        break;
    case phase::TRANSFER:
        // A response head has already gone out in this phase, so no error can be told any more.
        finish(*c);
        break;
    }
    advance(c);
    // The source stays attached: timer_dispatch merely cleared its deadline, and set_phase can arm
    // it again.
    return G_SOURCE_CONTINUE;
}

// Tells whether a new connection leads back to one of our own listeners, which would make the
// forwarder call itself over and over. The test uses the connected address, whatever name led
// there. A wildcard listener on port 8080 matches port 8080 on loopback, and on an address that is
// also the local end's, since a host that connects to itself has the same address at both ends.
bool is_own_address(GSocketConnection *connection)
{
    g_autoptr(GSocketAddress) remote = g_socket_connection_get_remote_address(connection, nullptr);
    g_autoptr(GSocketAddress) local = g_socket_connection_get_local_address(connection, nullptr);
    if (!G_IS_INET_SOCKET_ADDRESS(remote))
        return false;
    auto *r = G_INET_SOCKET_ADDRESS(remote);
    GInetAddress *ra = g_inet_socket_address_get_address(r);
    for (const auto &own : own_addresses) {
        if (!G_IS_INET_SOCKET_ADDRESS(own.get()))
            continue;
        auto *o = G_INET_SOCKET_ADDRESS(own.get());
        if (g_inet_socket_address_get_port(o) != g_inet_socket_address_get_port(r))
            continue;
        GInetAddress *oa = g_inet_socket_address_get_address(o);
        if (g_inet_address_equal(oa, ra))
            return true;
        // A wildcard listener is reached at any address of this host.
        if (g_inet_address_get_is_any(oa) &&
            (g_inet_address_get_is_loopback(ra) ||
             (G_IS_INET_SOCKET_ADDRESS(local) &&
              g_inet_address_equal(ra, g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(local))))))
            return true;
    }
    return false;
}

void set_no_delay(GSocketConnection *connection)
{
    g_socket_set_option(g_socket_connection_get_socket(connection), IPPROTO_TCP, TCP_NODELAY, 1,
                        nullptr);
}

// Appends a body's bytes from `from` to `to` as far as they have come;
// true once it is complete. Fails the connection on a broken body.
bool copy_body(const conn_ptr &c, side &from, side &to, body_copy &b, bool &failed)
{
    std::string data;
    bool complete = false;
    switch (b.from.framing) {
    case fwd_framing::NONE:
        complete = true;
        break;
    case fwd_framing::LENGTH: {
        // Takes no more than the body. With 10000 bytes remaining and 16384 buffered, 10000 go on
        // and 6384 stay in `from.in`; from a client, those are the start of the next request.
        const size_t take = size_t(std::min<uint64_t>(b.remaining, from.in.size()));
        data = from.in.substr(0, take);
        from.in.erase(0, take);
        b.remaining -= take;
        complete = b.remaining == 0;
        break;
    }
    case fwd_framing::CHUNKED: {
        // Chunks are decoded and built anew instead of being passed through, so a malformed one is
        // noticed here and the receiver sees other chunk borders than the sender made. The decoder
        // keeps its state between calls, so a chunk may be split across reads.
        const size_t used = chunked_decode(b.decoder, from.in, data);
        from.in.erase(0, used);
        if (b.decoder.at == chunked_decoder::state::FAILED) {
            failed = true;
            return false;
        }
        complete = b.decoder.at == chunked_decoder::state::DONE;
        break;
    }
    case fwd_framing::UNTIL_CLOSE:
        data = std::exchange(from.in, std::string());
        // The close is the proper end of such a body. Callers must therefore call this before they
        // treat eof as a body cut short.
        complete = from.eof;
        break;
    }
    // A chunk of size zero would end the body, so nothing is sent when no data came.
    if (!data.empty()) {
        if (b.chunked_out)
            send(c, to, chunk_size_line(data.size()) + data + "\r\n");
        else
            send(c, to, data);
    }
    if (complete && b.chunked_out)
        send(c, to, LAST_CHUNK);
    return complete;
}

void start_request(const conn_ptr &c);

// Makes the connection ready for another request and keeps the client's `in`. If bytes are already
// waiting there the header bound starts, otherwise the keep-alive bound.
void next_request(const conn_ptr &c)
{
    drop_server(*c);
    c->req = request();
    c->answered = false;
    c->request_body_done = true;
    c->close_after_response = false;
    c->timed_out = false;
    c->up = up_mode::HEAD;
    set_phase(*c, c->client.in.empty() ? phase::KEEPALIVE : phase::HEAD);
}

void response_done(const conn_ptr &c)
{
    drop_server(*c);
    if (c->close_after_response || !c->request_body_done) {
        // Closing in this way lets the queued end of the response be written first, while finish
        // would cancel it.
        c->closing = true;
        c->up = up_mode::DISCARD;
        c->client.in.clear();
    } else {
        next_request(c);
    }
}

// Turns the first `end` bytes of the client's buffer into c->req and chooses the route. Each
// failure goes through reply_error, which sets the closing state, so the caller has nothing to
// check.
void handle_request_head(const conn_ptr &c, size_t end)
{
    const std::string head = c->client.in.substr(0, end);
    c->client.in.erase(0, end);
    request &r = c->req;
    r = request();
    r.headers.reset(soup_message_headers_new(SOUP_MESSAGE_HEADERS_REQUEST));
    g_autofree char *method = nullptr;
    g_autofree char *target = nullptr;
    const guint status = soup_headers_parse_request(head.c_str(), int(head.size()), r.headers.get(),
                                                    &method, &target, &r.version);
    if (status != SOUP_STATUS_OK) {
        reply_error(c, status, "the request cannot be read");
        return;
    }
    r.method = method;
    r.is_connect = r.method == "CONNECT";
    r.is_head = r.method == "HEAD";
    if (r.is_connect) {
        std::optional<http_authority> authority = http_parse_authority(target, std::nullopt);
        if (!authority) {
            reply_error(c, SOUP_STATUS_BAD_REQUEST, "CONNECT needs a HOST:PORT target");
            return;
        }
        r.target = std::move(*authority);
    } else {
        std::optional<http_absolute_target> absolute = http_parse_absolute_target(target);
        if (!absolute) {
            reply_error(c, SOUP_STATUS_BAD_REQUEST,
                        "a request to a proxy names an absolute http:// URL, or is a CONNECT");
            return;
        }
        r.target = std::move(absolute->authority);
        r.origin_form = std::move(absolute->origin_form);
        // Yields 0 or the status to answer with. A CONNECT skips this and keeps the default body,
        // because the bytes behind its head belong to the tunnel.
        const guint framing = fwd_request_body(r.headers.get(), r.version, r.body);
        if (framing != 0) {
            reply_error(c, framing, "the request's body is not delimited in a way it can be passed on");
            return;
        }
    }
    // An HTTP/1.0 client gets one request per connection, even if it asks for more.
    r.keep_alive = r.version == SOUP_HTTP_1_1 && !fwd_connection_has(r.headers.get(), "close");
    // Fetched for each request, so new settings take effect with the next request even on a
    // connection that is already open.
    const std::shared_ptr<const fwd_settings> settings = fwd_settings_current();
    if (!no_proxy_matches(settings->no_proxy, r.target.host))
        r.upstream = r.is_connect ? settings->https : settings->http;
    // An unusable upstream is answered with 502; there is no falling back to a direct connection.
    if (r.upstream && !r.upstream->problem.empty()) {
        reply_error(c, SOUP_STATUS_BAD_GATEWAY, "the upstream proxy cannot be used: " + r.upstream->problem);
        return;
    }
    // Comes after the framing and the wish to close were read, as both are taken from headers that
    // apply to a single hop.
    fwd_strip_hop_by_hop(r.headers.get());
    start_request(c);
}

void on_connected(GObject *source, GAsyncResult *result, gpointer data) noexcept;

// Carries the generation that start_request has just set through drop_server. If the server side
// is dropped again before the connect ends, on_connected sees the difference and gives up.
struct connect_op {
    conn_ptr c;
    unsigned generation;
};

void start_request(const conn_ptr &c)
{
    const request &r = c->req;
    drop_server(*c);
    c->server.cancellable.reset(g_cancellable_new());
    const std::string &host = r.upstream ? r.upstream->host : r.target.host;
    const uint16_t port = r.upstream ? r.upstream->port : r.target.port;
    g_autoptr(GSocketConnectable) address = g_network_address_new(host.c_str(), port);
    // The client is neither read nor served while the connect runs; a body that came along with
    // the head waits in client.in.
    c->up = up_mode::WAIT;
    set_phase(*c, phase::CONNECTING);
    g_socket_client_connect_async(connector.get(), address, c->server.cancellable.get(), on_connected,
                                  new connect_op{c, c->server.generation});
}

void send_request_head(const conn_ptr &c)
{
    request &r = c->req;
    SoupMessageHeaders *h = r.headers.get();
    std::string start;
    if (r.is_connect) {
        const std::string authority = http_format_authority(r.target, std::nullopt);
        start = "CONNECT " + authority + " HTTP/1.1";
        soup_message_headers_replace(h, "Host", authority.c_str());
    } else {
        const std::string authority = http_format_authority(r.target, 80);
        // An upstream proxy needs scheme, authority and path to find the target, while an origin
        // gets the path alone.
        start = r.method + " " + (r.upstream ? "http://" + authority + r.origin_form : r.origin_form) +
                " HTTP/1.1";
        // Built from the request target, so a Host header of the client that says something else
        // does not go on.
        soup_message_headers_replace(h, "Host", authority.c_str());
        // One request per server connection, for now.
        soup_message_headers_replace(h, "Connection", "close");
        // The framing header is written from the parsed body, so that it agrees with the bytes
        // that copy_body sends later.
        if (r.body.framing == fwd_framing::LENGTH)
            soup_message_headers_replace(h, "Content-Length", std::to_string(r.body.length).c_str());
        else if (r.body.framing == fwd_framing::CHUNKED)
            soup_message_headers_replace(h, "Transfer-Encoding", "chunked");
    }
    // Appended rather than replaced, so the entries of earlier proxies stay.
    soup_message_headers_append(h, "Via", VIA);
    if (r.upstream && !r.upstream->authorization.empty())
        soup_message_headers_replace(h, "Proxy-Authorization", r.upstream->authorization.c_str());
    send(c, c->server, fwd_format_head(start, h));
    // The credentials stay in this message no longer than needed.
    soup_message_headers_remove(h, "Proxy-Authorization");
}

void on_connected(GObject *source, GAsyncResult *result, gpointer data) noexcept
{
    const std::unique_ptr<connect_op> op(static_cast<connect_op *>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GSocketConnection) connection =
        g_socket_client_connect_finish(G_SOCKET_CLIENT(source), result, &error);
    const conn_ptr &c = op->c;
    // A connection that comes too late is released here by its g_autoptr.
    if (c->closed || c->server.generation != op->generation)
        return;
    if (connection == nullptr) {
        const std::string where = c->req.upstream ? "the upstream proxy" : "the server";
        if (c->timed_out) {
            reply_error(c, SOUP_STATUS_GATEWAY_TIMEOUT, where + " could not be reached in time");
        } else {
            g_message("Failed to connect to %s: %s", c->req.upstream ? "the upstream proxy" : "the origin",
                      error->message);
            reply_error(c, SOUP_STATUS_BAD_GATEWAY, where + " cannot be reached: " + error->message);
        }
        advance(c);
        return;
    }
    // Tested before anything is sent, so a request aimed at this forwarder does not go round even
    // once.
    if (is_own_address(connection)) {
        g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
        g_message("Refused a request aimed at the forwarder itself");
        reply_error(c, STATUS_LOOP_DETECTED, "the request is aimed at this forwarder itself");
        advance(c);
        return;
    }
    set_no_delay(connection);
    c->server.connection.reset(static_cast<GSocketConnection *>(g_steal_pointer(&connection)));
    request &r = c->req;
    if (r.is_connect && !r.upstream) {
        // For a direct tunnel the connect itself is the success, so the answer is our own. Bytes
        // that the client sent behind its CONNECT are still in client.in and are the first to
        // enter the tunnel.
        c->answered = true;
        send(c, c->client, "HTTP/1.1 200 Connection established\r\n\r\n");
        c->up = up_mode::TUNNEL;
        c->down = down_mode::TUNNEL;
        set_phase(*c, phase::TRANSFER);
        advance(c);
        return;
    }
    send_request_head(c);
    // The response is awaited while the body is still going up, since a server may answer early or
    // send an interim 100 first.
    c->down = down_mode::HEAD;
    set_phase(*c, phase::RESPONSE);
    if (!r.is_connect && r.body.framing != fwd_framing::NONE) {
        c->up_body = body_copy();
        c->up_body.from = r.body;
        c->up_body.remaining = r.body.length;
        c->up_body.chunked_out = r.body.framing == fwd_framing::CHUNKED;
        c->request_body_done = false;
        c->up = up_mode::BODY;
    }
    advance(c);
}

// A response's header block as the client gets it.
std::string client_head(guint status, const char *reason, SoupMessageHeaders *h)
{
    g_autofree gchar *line = g_strdup_printf("HTTP/1.1 %u %s", status, reason);
    return fwd_format_head(line, h);
}

void handle_response_head(const conn_ptr &c, size_t end)
{
    const std::string head = c->server.in.substr(0, end);
    c->server.in.erase(0, end);
    owned_headers h(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
    SoupHTTPVersion version;
    guint status = 0;
    g_autofree char *reason = nullptr;
    const std::string where = c->req.upstream ? "the upstream proxy" : "the server";
    if (!soup_headers_parse_response(head.c_str(), int(head.size()), h.get(), &version, &status,
                                     &reason)) {
        reply_error(c, SOUP_STATUS_BAD_GATEWAY, where + " sent a response that cannot be read");
        return;
    }
    request &r = c->req;
    // An interim head is not the answer: `down` stays HEAD and `answered` stays false, so the
    // final head is still awaited and an error can still be told.
    if (status >= 100 && status < 200) {
        if (status == SOUP_STATUS_SWITCHING_PROTOCOLS) {
            reply_error(c, SOUP_STATUS_BAD_GATEWAY, where + " switched protocols unasked");
            return;
        }
        // Interim answers (100 Continue above all) go on to a client that
        // knows them.
        if (r.version == SOUP_HTTP_1_1) {
            fwd_strip_hop_by_hop(h.get());
            send(c, c->client, client_head(status, reason, h.get()));
        }
        return;
    }
    // The upstream has opened the tunnel. Any other final status falls through and is relayed as
    // an ordinary response, after which the connection closes.
    if (r.is_connect && status >= 200 && status < 300) {
        fwd_strip_hop_by_hop(h.get());
        c->answered = true;
        send(c, c->client, client_head(status, reason, h.get()));
        c->up = up_mode::TUNNEL;
        c->down = down_mode::TUNNEL;
        set_phase(*c, phase::TRANSFER);
        return;
    }

    fwd_body body;
    const guint framing = fwd_response_body(h.get(), status, r.is_head, body);
    if (framing != 0) {
        reply_error(c, framing, where + " sent a response whose body is not delimited clearly");
        return;
    }
    // HEAD and 304 tell the length of a body they do not carry.
    g_autofree gchar *length = g_strdup(soup_message_headers_get_one(h.get(), "Content-Length"));
    // The length was copied beforehand because the string belongs to the headers, which are
    // changed from here on.
    fwd_strip_hop_by_hop(h.get());
    const bool to_http11 = r.version == SOUP_HTTP_1_1;
    // If a server answers after 2000 of 5000 body bytes, the other 3000 would be taken for the
    // next request, so an unfinished body ends the connection just as a client without keep-alive
    // does.
    bool closes = !r.keep_alive || !c->request_body_done || r.is_connect;
    c->down_body = body_copy();
    c->down_body.from = body;
    c->down_body.remaining = body.length;
    switch (body.framing) {
    case fwd_framing::NONE:
        // For a HEAD answer that names 5000 bytes the client is told 5000 though no body follows.
        // A 204 or 304 gets no zero length from us.
        if (length != nullptr && (r.is_head || status == SOUP_STATUS_NOT_MODIFIED))
            soup_message_headers_replace(h.get(), "Content-Length", length);
        else if (status != SOUP_STATUS_NO_CONTENT && status != SOUP_STATUS_NOT_MODIFIED)
            soup_message_headers_replace(h.get(), "Content-Length", "0");
        break;
    case fwd_framing::LENGTH:
        soup_message_headers_replace(h.get(), "Content-Length", std::to_string(body.length).c_str());
        break;
    case fwd_framing::CHUNKED:
    case fwd_framing::UNTIL_CLOSE:
        // Chunking lets a body that ends with the server's close reach an HTTP/1.1 client without
        // closing the client's connection. Other codings stay in front: "gzip" becomes "gzip,
        // chunked".
        if (to_http11) {
            c->down_body.chunked_out = true;
            const std::string codings = body.codings.empty() ? "chunked" : body.codings + ", chunked";
            soup_message_headers_replace(h.get(), "Transfer-Encoding", codings.c_str());
        } else if (!body.codings.empty()) {
            reply_error(c, SOUP_STATUS_BAD_GATEWAY, "the response's transfer coding cannot go to an HTTP/1.0 client");
            return;
        } else {
            // The close ends the body for an HTTP/1.0 client.
            closes = true;
        }
        break;
    }
    if (closes)
        soup_message_headers_replace(h.get(), "Connection", "close");
    soup_message_headers_append(h.get(), "Via", VIA);
    c->close_after_response = closes;
    c->answered = true;
    send(c, c->client, client_head(status, reason, h.get()));
    // With no body to wait for the exchange ends here; otherwise down_step goes on with what is
    // left in server.in.
    if (body.framing == fwd_framing::NONE) {
        response_done(c);
        return;
    }
    c->down = down_mode::BODY;
    set_phase(*c, phase::TRANSFER);
}

// A tunnel's direction: what came goes on; an end of file goes on as a
// shutdown once everything before it was written.
void tunnel_step(const conn_ptr &c, side &from, side &to)
{
    // Nothing more is read until the receiver has taken the last block, so a fast sender cannot
    // fill the memory.
    if (!to.drained())
        return;
    if (!from.in.empty()) {
        send(c, to, std::exchange(from.in, std::string()));
        return;
    }
    if (from.eof) {
        // Just the sending half goes down, so the other direction can go on: a client that has
        // ended its input still gets the rest of the server's output.
        if (!to.shut) {
            to.shut = true;
            g_socket_shutdown(to.socket(), FALSE, TRUE, nullptr);
        }
        if (c->client.shut && c->server.shut)
            finish(*c);
        return;
    }
    want_read(c, from);
}

void up_step(const conn_ptr &c)
{
    side &client = c->client;
    switch (c->up) {
    case up_mode::HEAD: {
        // The first bytes of a further request switch from the keep-alive bound to the header
        // bound. Later bytes find the phase already at HEAD and do not extend it.
        if (c->at == phase::KEEPALIVE && !client.in.empty())
            set_phase(*c, phase::HEAD);
        client.in.erase(0, http_leading_empty_lines(client.in));
        if (const std::optional<size_t> end = http_head_end(client.in)) {
            // Measures the head alone, as the same read may have brought body bytes. The test
            // further down catches a head that grows too large without an end.
            if (*end > FWD_HEAD_MAX)
                reply_error(c, STATUS_HEADER_FIELDS_TOO_LARGE, "the request's header block is too large");
            else
                handle_request_head(c, *end);
            return;
        }
        if (client.in.size() > FWD_HEAD_MAX) {
            reply_error(c, STATUS_HEADER_FIELDS_TOO_LARGE, "the request's header block is too large");
            return;
        }
        if (client.eof) {
            finish(*c);
            return;
        }
        want_read(c, client);
        return;
    }
    case up_mode::WAIT:
        return;
    case up_mode::BODY: {
        if (!c->server.drained())
            return;
        bool failed = false;
        if (copy_body(c, client, c->server, c->up_body, failed)) {
            // Whatever else the client sends belongs to a later request and stays untouched until
            // this response is done.
            c->up = up_mode::WAIT;
            c->request_body_done = true;
            return;
        }
        if (failed || client.eof) {
            // Whatever the client meant, the server must not take a
            // broken body for a whole one.
            finish(*c);
            return;
        }
        if (client.in.empty())
            want_read(c, client);
        return;
    }
    case up_mode::TUNNEL:
        tunnel_step(c, client, c->server);
        return;
    case up_mode::DISCARD:
        client.in.clear();
        if (client.eof) {
            finish(*c);
            return;
        }
        want_read(c, client);
        return;
    }
}

void down_step(const conn_ptr &c)
{
    // drop_server resets this side in place, so the reference stays valid when a handler below has
    // dropped the server.
    side &server = c->server;
    const std::string where = c->req.upstream ? "the upstream proxy" : "the server";
    switch (c->down) {
    case down_mode::NONE:
        return;
    case down_mode::HEAD:
        // Interim responses leave the mode as it is, with the final one
        // perhaps already read.
        while (const std::optional<size_t> end = http_head_end(server.in)) {
            if (*end > FWD_HEAD_MAX) {
                reply_error(c, SOUP_STATUS_BAD_GATEWAY, where + " sent a header block that is too large");
                return;
            }
            handle_response_head(c, *end);
            // The final head changes the mode to BODY or TUNNEL, or to NONE after an error or a
            // response without a body; the loop must not parse further bytes as a head then.
            if (c->closed || c->down != down_mode::HEAD)
                return;
        }
        if (server.in.size() > FWD_HEAD_MAX) {
            reply_error(c, SOUP_STATUS_BAD_GATEWAY, where + " sent a header block that is too large");
            return;
        }
        if (server.eof) {
            reply_error(c, SOUP_STATUS_BAD_GATEWAY, where + " closed the connection without an answer");
            return;
        }
        want_read(c, server);
        return;
    case down_mode::BODY: {
        if (!c->client.drained())
            return;
        bool failed = false;
        if (copy_body(c, server, c->client, c->down_body, failed)) {
            response_done(c);
            return;
        }
        if (failed || server.eof) {
            // A body cut short reaches the client cut short.
            finish(*c);
            return;
        }
        if (server.in.empty())
            want_read(c, server);
        return;
    }
    case down_mode::TUNNEL:
        tunnel_step(c, server, c->client);
        return;
    }
}

// Does whatever can be done now, after any event.
void advance(const conn_ptr &c)
{
    // Each step may change the modes; repeat until nothing changes.
    for (int round = 0; round < 8 && !c->closed; ++round) {
        // A complete request head, for example, turns `up` from HEAD to WAIT in the first round.
        // The second round finds nothing changed and returns, and on_connected calls advance again
        // later.
        const up_mode up = c->up;
        const down_mode down = c->down;
        const bool closing = c->closing;
        // The shutdown waits until the answer is written. `shut` lets this happen once, so that
        // discarded input does not start the linger time again.
        if (c->closing && c->client.drained() && !c->client.shut) {
            c->client.shut = true;
            g_socket_shutdown(c->client.socket(), FALSE, TRUE, nullptr);
            set_phase(*c, phase::LINGER);
        }
        up_step(c);
        if (c->closed)
            return;
        down_step(c);
        if (c->up == up && c->down == down && c->closing == closing)
            return;
    }
}

// Beyond the limit: 503 for those that can still be told, nothing for
// the rest.
void refuse(GSocketConnection *connection)
{
    if (refusing >= REFUSING_MAX) {
        g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
        return;
    }
    // Not counted, so it takes no place among the regular connections. The local reference ends
    // with this function; the write and the read started below hold the connection from then on.
    const conn_ptr c = std::make_shared<conn>(connection, false);
    reply_error(c, SOUP_STATUS_SERVICE_UNAVAILABLE, "too many connections");
    advance(c);
}

gboolean on_incoming(GSocketService *, GSocketConnection *connection, GObject *, gpointer) noexcept
{
    // Refused connections are not in this number, so they do not keep new clients out.
    if (counted_open >= FWD_CONNECTIONS_MAX) {
        refuse(connection);
        return TRUE;
    }
    set_no_delay(connection);
    const conn_ptr c = std::make_shared<conn>(connection, true);
    // Armed before the first read, so a client that connects and sends nothing is dropped too.
    set_phase(*c, phase::HEAD);
    advance(c);
    return TRUE;
}

} // namespace

// Fills the globals before it starts the service, because on_incoming uses them from the first
// connection on. `own` has to name the listeners' addresses, as loops are recognised by them.
void fwd_proxy_serve(GSocketService *service, std::vector<owned_object<GSocketAddress>> own,
                     void (*changed)(unsigned connections))
{
    own_addresses = std::move(own);
    notify_changed = changed;
    connector.reset(g_socket_client_new());
    // The route is the forwarder's to decide, never GIO's proxy resolver's.
    g_socket_client_set_enable_proxy(connector.get(), FALSE);
    g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), nullptr);
    g_socket_service_start(service);
}

void fwd_proxy_stop()
{
    // References are gathered first, so that no conn is destroyed and taken out of `every` during
    // the loop over it. The listening service is not stopped here.
    std::vector<conn_ptr> all;
    for (conn *c : every)
        all.push_back(c->shared_from_this());
    for (const conn_ptr &c : all)
        finish(*c);
}

// Includes refused connections, unlike the number passed to `changed`. After fwd_proxy_stop it can
// stay above zero until the main loop has run the cancelled callbacks.
unsigned fwd_proxy_open()
{
    return unsigned(every.size());
}
