/*
 * Runs each accepted connection as a chain of asynchronous steps on the I/O executor. A listener
 * accepts a socket and starts a session, which parses headers, asks the routes for admission,
 * reads the body, calls the handler and writes the reply, then loops or closes. Answers from other
 * threads are posted back to the executor, so the session's plain flags need no lock. Each pending
 * operation holds a shared pointer to its session, which lives until the last one ends. Helpers at
 * the end parse ranges, escapes and form fields for the routes.
 */
#include "server/http/front.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/file_posix.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <limits>
#include <mutex>

namespace cadenza::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A request whose headers pass this size fails the header read, and the connection is then closed
// without a reply.
constexpr std::size_t kHeaderLimit = 16 * 1024;
// After a refusal of a request whose body was not read, what the client may
// still send is read and dropped for a moment before closing, so that the
// refusal is not lost to a reset; never more than this.
constexpr std::size_t kDrainLimit = 1 << 20;
// Bounds the whole drain, not each read of it.
constexpr auto kDrainTime = std::chrono::seconds(1);
// Failed accepts (no descriptor left) wait this long, doubling, before the next.
constexpr auto kAcceptBackoffFirst = std::chrono::milliseconds(10);
// The waits run 10, 20, 40 ms and so on up to 640, then stay at 1000, since 1280 is cut to this
// value.
constexpr auto kAcceptBackoffMost = std::chrono::seconds(1);

// A reply body read from a file slice as the serializer asks for it, so that a
// large track never sits whole in memory.
struct FileRangeBody {
    struct value_type {
        beast::file_posix file;
        uint64_t offset = 0;
        uint64_t length = 0;
    };

    // Beast takes Content-Length from this, so it must be the slice's length and not the file's.
    static uint64_t size(const value_type& body) { return body.length; }

    class writer {
      public:
        using const_buffers_type = asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        // Runs once before the first piece. A failed seek ends the write with an error, and the
        // session closes.
        void init(beast::error_code& ec) {
            body_.file.seek(body_.offset, ec);
            remain_ = body_.length;
        }

        // Hands out one buffer's worth at a time. The same buffer is refilled on the next call,
        // which is sound because the serializer asks again only once the previous piece is
        // consumed. A slice of 150000 bytes goes out as 65536, 65536 and 18928.
        boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
            const auto amount = static_cast<std::size_t>(std::min<uint64_t>(remain_, sizeof buffer_));
            if (amount == 0) {
                ec = {};
                return boost::none;
            }
            const auto n = body_.file.read(buffer_, amount, ec);
            if (ec) return boost::none;
            if (n == 0) {
                // The file shrank under us: end the reply short rather than pad it.
                ec = http::error::short_read;
                // Content-Length has already been promised, so the error makes write_piece close
                // the connection and the client can tell that the body is incomplete.
                return boost::none;
            }
            remain_ -= n;
            // The flag says whether more follows. It is false on the last piece, so the serializer
            // finishes without another call.
            return std::make_pair(const_buffers_type(buffer_, n), remain_ > 0);
        }

      private:
        value_type& body_;
        uint64_t remain_ = 0;
        char buffer_[64 * 1024];
    };
};

// A reply body written from a shared text, never copied.
struct SharedTextBody {
    using value_type = std::shared_ptr<const std::string>;

    // A null pointer counts as an empty body, here and in get.
    static uint64_t size(const value_type& body) { return body ? body->size() : 0; }

    class writer {
      public:
        using const_buffers_type = asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

        void init(beast::error_code& ec) { ec = {}; }

        // Gives the whole text as a single buffer, then nothing. The text must stay unchanged
        // while it is sent, as the socket reads straight from it.
        boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
            ec = {};
            if (done_ || !body_ || body_->empty()) return boost::none;
            done_ = true;
            return std::make_pair(const_buffers_type(body_->data(), body_->size()), false);
        }

      private:
        const value_type& body_;
        bool done_ = false;
    };
};

// A reply and its serializer, alive until the last byte is written.
template <class Body> struct Outgoing {
    http::response<Body> message;
    // Refers to the message above, so it is created only once that is filled in, and the pair
    // stays at one heap address throughout the write. Being declared second, it is also destroyed
    // first.
    std::optional<http::response_serializer<Body>> serializer;
};

template <class Stream> auto& lowest(Stream& stream) {
    return beast::get_lowest_layer(stream);
}

template <class Stream> class Session;

// The handler's side of one request: it forwards the answer to the
// connection's thread, once.
template <class Stream> class SessionResponder : public Responder {
  public:
    // The responder keeps its connection alive until it is answered.
    SessionResponder(std::shared_ptr<Session<Stream>> session, asio::any_io_executor io)
        : session_(std::move(session)), io_(std::move(io)) {}

    void respond(HttpReply reply) override {
        // The exchange is atomic, so when two threads answer at once exactly one reply goes
        // through.
        if (answered_.exchange(true)) return;
        // Posted even when called on the I/O thread, so deliver never runs inside the handler's
        // own call.
        asio::post(io_, [session = session_, reply = std::move(reply)]() mutable {
            session->deliver(std::move(reply));
        });
    }

    void on_gone(std::function<void()> gone) override {
        asio::post(
            io_, [session = session_, gone = std::move(gone)]() mutable { session->watch(std::move(gone)); });
    }

  private:
    std::shared_ptr<Session<Stream>> session_;
    asio::any_io_executor io_;
    std::atomic<bool> answered_{false};
};

// Shared by the listener and its sessions, so a session can still read it after the listener is
// gone. The settings are filled in before the first accept and not changed afterwards.
struct ListenState {
    std::atomic<bool> stopping{false};
    HttpSettings settings;
};

// One connection, plain or TLS according to Stream. It handles one request at a time: the next
// headers are read only after the previous reply is fully written.
template <class Stream> class Session : public std::enable_shared_from_this<Session<Stream>> {
  public:
    Session(Stream stream, std::shared_ptr<const HttpRoutes> routes, std::shared_ptr<ListenState> state,
            std::string peer)
        : stream_(std::move(stream)), routes_(std::move(routes)), state_(std::move(state)),
          peer_(std::move(peer)) {}

    void start() {
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            read_next();
        } else {
            // The handshake must finish within the idle time-out. If it fails, no further step is
            // started, so the session is released and its socket closes with it.
            lowest(stream_).expires_after(idle());
            stream_.async_handshake(asio::ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code ec) {
                                        if (!ec) self->read_next();
                                    });
        }
    }

    // The handler's answer, on the I/O thread.
    void deliver(HttpReply reply) {
        // False once the client has gone, so an answer that comes too late is dropped here.
        if (!in_exchange_) return;
        in_exchange_ = false;
        // Clearing the callback keeps it from running after the answer and frees whatever it
        // captured.
        gone_ = nullptr;
        if (watch_pending_) {
            // The watching read must end before the reply is written.
            pending_ = std::move(reply);
            beast::error_code ignored;
            // Cancelling makes the watching read complete, usually with operation_aborted.
            // on_watch then finds pending_ and writes it.
            lowest(stream_).socket().cancel(ignored);
            return;
        }
        write(std::move(reply));
    }

    // Watches a held request's connection for the client going away.
    void watch(std::function<void()> gone) {
        // Ignored when no request is held, or when a watch is already running: a stream may have
        // only one read in flight, and the first callback stays in place.
        if (!in_exchange_ || watch_pending_) return;
        gone_ = std::move(gone);
        watch_pending_ = true;
        lowest(stream_).expires_never();
        // The client normally sends nothing while it waits, so this read mostly ends through a
        // close or through deliver's cancel. It reads into buffer_ so that early bytes of a next
        // request are not lost.
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->on_watch(ec, n);
                                });
    }

  private:
    std::chrono::milliseconds idle() const { return state_->settings.idle_timeout; }

    void on_watch(beast::error_code ec, std::size_t n) {
        watch_pending_ = false;
        if (n > 0) buffer_.commit(n); // a request sent ahead: kept for later
        // Looked at before the error, because a cancelled read reports an error even though the
        // connection is still good for the reply.
        if (pending_) {
            auto reply = std::move(*pending_);
            pending_.reset();
            write(std::move(reply));
            return;
        }
        if (ec && ec != asio::error::operation_aborted) {
            // The client closed its side while its request was held.
            in_exchange_ = false;
            // in_exchange_ is already false at this point, so a reply sent by the callback itself
            // is discarded by deliver.
            if (auto gone = std::move(gone_)) gone();
            close();
        }
    }

    void read_next() {
        // Checked between requests, which lets the current exchange finish before a stopped server
        // closes the connection.
        if (state_->stopping) return close();
        // A Beast parser handles a single message, so each request gets a new one. buffer_ is
        // kept, as it may already hold the start of this request.
        head_.emplace();
        head_->header_limit(kHeaderLimit);
        // The route sets the real cap once the headers are in; until then an
        // announced length must not fail the read of the headers.
        head_->body_limit(std::numeric_limits<std::uint64_t>::max());
        read_header_piece();
    }

    // Reads the headers piece by piece, each piece within the idle time-out.
    void read_header_piece() {
        lowest(stream_).expires_after(idle());
        http::async_read_some(stream_, buffer_, *head_,
                              [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                  // A closed connection, a time-out and malformed headers all end
                                  // here, without a reply.
                                  if (ec) return self->close();
                                  if (!self->head_->is_header_done()) return self->read_header_piece();
                                  self->on_header();
                              });
    }

    // Copies the needed fields into owned strings, since the parser is later moved into one for
    // the body. The target "/a?b=1" gives the path "/a" and the query "b=1"; with no "?", the
    // whole target is the path.
    void on_header() {
        const auto& req = head_->get();
        const std::string target(req.target());
        const auto q = target.find('?');
        HttpRequest head;
        head.method = std::string(req.method_string());
        head.path = target.substr(0, q);
        head.query = q == std::string::npos ? std::string() : target.substr(q + 1);
        head.authorization = std::string(req[http::field::authorization]);
        head.filename = std::string(req["x-filename"]);
        head.content_type = std::string(req[http::field::content_type]);
        head.range = std::string(req[http::field::range]);
        head.peer = peer_;
        keep_alive_ = req.keep_alive();
        const auto length = head_->content_length();
        // A chunked body has no length in advance, so it counts as announced even if it turns out
        // to be empty.
        body_announced_ = head_->chunked() || (length && *length > 0);
        // The routes may take a while (a look-up in the store): no read meanwhile,
        // and no time-out either, as the wait is the server's.
        lowest(stream_).expires_never();
        auto io = stream_.get_executor();
        // The callback may run on another thread, so it only posts back to the executor. It holds
        // its own copy of head because admit gets a reference that ends with this call.
        routes_->admit(head, [self = this->shared_from_this(), io, head](Admission admission) mutable {
            asio::post(io, [self, head = std::move(head), admission = std::move(admission)]() mutable {
                self->on_admitted(std::move(head), std::move(admission));
            });
        });
    }

    void on_admitted(HttpRequest head, Admission admission) {
        if (admission.refusal) {
            // The unread body would otherwise be parsed as the next request. Without a body the
            // connection can be kept.
            if (body_announced_) keep_alive_ = false;
            return write(std::move(*admission.refusal));
        }
        // With a limit of 1000, an announced 1000 passes and 1001 is refused unread. A chunked
        // body has no length to compare, so the parser's own limit stops it during the read.
        if (auto length = head_->content_length(); length && *length > admission.body_limit) {
            keep_alive_ = false;
            return write(too_large());
        }
        request_ = std::move(head);
        handle_ = std::move(admission.handle);
        if (admission.body_mode == BodyMode::File) {
            // The header parser can be turned into one with a real body type only while no body
            // byte has been parsed, which holds here.
            file_body_.emplace(std::move(*head_));
            file_body_->body_limit(admission.body_limit);
            beast::error_code ec;
            // write_new fails if the path already exists, so an upload cannot overwrite another
            // file.
            file_body_->get().body().open(admission.body_file.c_str(), beast::file_mode::write_new, ec);
            if (ec) {
                file_body_.reset();
                keep_alive_ = false;
                HttpReply failed;
                failed.status = 500;
                failed.body = R"({"error":"impossibile ricevere il file"})";
                return write(std::move(failed));
            }
            request_.body_file = admission.body_file;
        } else {
            text_body_.emplace(std::move(*head_));
            text_body_->body_limit(admission.body_limit);
        }
        head_.reset();

        // A client that sends this header waits for a go-ahead before its body. It is sent only
        // now, after admission, so a refused client gets the refusal instead.
        const auto expect =
            file_body_ ? file_body_->get()[http::field::expect] : text_body_->get()[http::field::expect];
        if (beast::iequals(expect, "100-continue")) {
            // Captured by the callback below, because the message must outlive the asynchronous
            // write.
            auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
            lowest(stream_).expires_after(idle());
            http::async_write(stream_, *cont,
                              [self = this->shared_from_this(), cont](beast::error_code e, std::size_t) {
                                  if (e) return self->body_failed(e);
                                  self->read_body_piece();
                              });
            return;
        }
        read_body_piece();
    }

    bool body_done() const { return file_body_ ? file_body_->is_done() : text_body_->is_done(); }

    // Reads the body piece by piece, each piece within the idle time-out.
    void read_body_piece() {
        if (body_done()) return on_body(); // none announced, or already buffered
        auto next = [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->body_failed(ec);
            self->read_body_piece();
        };
        lowest(stream_).expires_after(idle());
        if (file_body_)
            http::async_read_some(stream_, buffer_, *file_body_, std::move(next));
        else
            http::async_read_some(stream_, buffer_, *text_body_, std::move(next));
    }

    // Removes the partial file and drops the handler, which is never called for a body that was
    // not read whole. Only an exceeded limit gets a reply; after any other error the connection is
    // just closed.
    void body_failed(beast::error_code ec) {
        if (file_body_) {
            file_body_->get().body().close();
            file_body_.reset();
            std::error_code removed;
            std::filesystem::remove(request_.body_file, removed);
        }
        text_body_.reset();
        handle_ = nullptr;
        if (ec == http::error::body_limit) {
            keep_alive_ = false;
            return write(too_large());
        }
        close();
    }

    // Finishes the request and hands it over. A file is closed before it is measured, and from
    // here on it belongs to the handler.
    void on_body() {
        if (file_body_) {
            file_body_->get().body().close();
            std::error_code ec;
            request_.body_size = std::filesystem::file_size(request_.body_file, ec);
            file_body_.reset();
        } else {
            request_.body = std::move(text_body_->get().body());
            request_.body_size = request_.body.size();
            text_body_.reset();
        }
        lowest(stream_).expires_never();
        // Set before the handler runs, since deliver and watch ignore calls made outside an
        // exchange.
        in_exchange_ = true;
        auto responder =
            std::make_shared<SessionResponder<Stream>>(this->shared_from_this(), stream_.get_executor());
        // Moved out of the member, so what the handler captured does not stay with the connection
        // between requests.
        auto handle = std::move(handle_);
        handle(std::move(request_), std::move(responder));
    }

    static HttpReply too_large() {
        HttpReply reply;
        reply.status = 413;
        reply.body = R"({"error":"richiesta troppo grande"})";
        return reply;
    }

    // The version and body must be set beforehand, as the Connection and Content-Length headers
    // derive from them. Since set replaces, a header in the reply overrides the defaults above it,
    // and a name given twice keeps its last value. A 204 or 304 must come with an empty body, or
    // prepare_payload throws.
    template <class Body> void prepare(http::response<Body>& res, const HttpReply& reply) {
        res.set(http::field::server, "cadenza-server");
        res.set(http::field::content_type, reply.content_type);
        for (const auto& [name, value] : reply.headers)
            res.set(name, value);
        res.keep_alive(keep_alive_ && !state_->stopping);
        res.prepare_payload();
    }

    void write(HttpReply reply) {
        const auto status = static_cast<http::status>(reply.status);
        // A file wins over shared_body, which wins over body.
        if (reply.file) {
            auto out = std::make_shared<Outgoing<FileRangeBody>>();
            out->message.result(status);
            out->message.version(11);
            beast::error_code ec;
            out->message.body().file.open(reply.file->path.c_str(), beast::file_mode::read, ec);
            if (ec) {
                HttpReply missing;
                missing.status = 404;
                missing.body = R"({"error":"file non disponibile"})";
                // The replacement has no file, so this recursion goes one level deep. The headers
                // of the original reply are dropped with it.
                return write(std::move(missing));
            }
            out->message.body().offset = reply.file->offset;
            out->message.body().length = reply.file->length;
            prepare(out->message, reply);
            out->serializer.emplace(out->message);
            return write_piece(std::move(out));
        }
        auto out = std::make_shared<Outgoing<SharedTextBody>>();
        out->message.result(status);
        out->message.version(11);
        // The text is moved, not copied; prepare below uses only the reply's content type and
        // headers.
        out->message.body() = reply.shared_body ? std::move(reply.shared_body)
                                                : std::make_shared<const std::string>(std::move(reply.body));
        prepare(out->message, reply);
        out->serializer.emplace(out->message);
        write_piece(std::move(out));
    }

    // Writes the reply piece by piece: a client that takes no byte for the idle
    // time-out is dropped rather than holding the reply.
    template <class Body> void write_piece(std::shared_ptr<Outgoing<Body>> out) {
        lowest(stream_).expires_after(idle());
        auto& serializer = *out->serializer;
        http::async_write_some(stream_, serializer,
                               [self = this->shared_from_this(), out](beast::error_code ec, std::size_t) {
                                   if (ec) return self->close();
                                   if (!out->serializer->is_done()) return self->write_piece(out);
                                   // Follows what the sent headers told the client, even if the
                                   // server began stopping during the write.
                                   self->after_write(out->message.keep_alive());
                               });
    }

    void after_write(bool keep_alive) {
        if (!keep_alive) return drain_and_close();
        read_next();
    }

    // Ends a connection whose request may not have been read whole: our side is
    // shut, and what the client still sends is dropped for a moment, so that
    // the answer reaches it before the connection is reset.
    void drain_and_close() {
        beast::error_code ignored;
        lowest(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
        drain_deadline_ = std::chrono::steady_clock::now() + kDrainTime;
        drained_ = 0;
        drain_piece();
    }

    void drain_piece() {
        // Measured against one fixed deadline, so a client that sends a byte now and then cannot
        // prolong the drain.
        const auto left = drain_deadline_ - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero() || drained_ >= kDrainLimit) return close();
        lowest(stream_).expires_after(left);
        // Reads beneath TLS, as the bytes are thrown away and need no decrypting.
        lowest(stream_).async_read_some(
            asio::buffer(drain_buffer_),
            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                if (ec) return self->close();
                self->drained_ += n;
                self->drain_piece();
            });
    }

    // Errors are ignored because the peer may already have closed. No new operation is started
    // after this, so the session is freed once its last callback returns.
    void close() {
        beast::error_code ignored;
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            stream_.socket().close(ignored);
        } else {
            lowest(stream_).socket().close(ignored);
        }
    }

    Stream stream_;
    // Lives as long as the connection, and carries bytes read past the end of one request over to
    // the next.
    beast::flat_buffer buffer_;
    // The empty body type is a placeholder until admission decides between the two parsers below,
    // of which at most one is set at a time.
    std::optional<http::request_parser<http::empty_body>> head_;
    std::optional<http::request_parser<http::string_body>> text_body_;
    std::optional<http::request_parser<http::file_body>> file_body_;
    std::shared_ptr<const HttpRoutes> routes_;
    std::shared_ptr<ListenState> state_;
    std::string peer_;
    HttpRequest request_;
    std::function<void(HttpRequest, ResponderPtr)> handle_;
    bool keep_alive_ = true;
    bool body_announced_ = false;
    bool in_exchange_ = false;
    bool watch_pending_ = false;
    std::function<void()> gone_;
    // An answer waiting for the watching read to end; set only between deliver's cancel and
    // on_watch.
    std::optional<HttpReply> pending_;
    std::chrono::steady_clock::time_point drain_deadline_;
    std::size_t drained_ = 0;
    std::array<char, 16 * 1024> drain_buffer_;
};

} // namespace

// Kept alive by the pending accept or back-off wait, each of which holds a pointer to it.
struct Listener {
    tcp::acceptor acceptor;
    asio::steady_timer backoff;
    std::chrono::milliseconds delay = kAcceptBackoffFirst;
    std::shared_ptr<const HttpRoutes> routes;
    std::shared_ptr<ListenState> state = std::make_shared<ListenState>();
    // Empty for plain connections. It is filled before the first accept, which picks the kind of
    // session by it.
    std::optional<asio::ssl::context> tls;

    explicit Listener(asio::io_context& io) : acceptor(io), backoff(io) {}
};

namespace {

// Keeps one accept in flight: each completion starts the next, either at once or after the
// back-off.
void accept_next(const ListenerPtr& listener) {
    listener->acceptor.async_accept([listener](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || listener->state->stopping) return;
        if (ec) {
            // Out of descriptors (or buffers): accepting again at once would
            // fail again and spin. The waiting clients stay in the backlog
            // until a connection ends.
            listener->backoff.expires_after(listener->delay);
            listener->delay = std::min<std::chrono::milliseconds>(listener->delay * 2, kAcceptBackoffMost);
            listener->backoff.async_wait([listener](beast::error_code e) {
                if (!e && !listener->state->stopping) accept_next(listener);
            });
            return;
        }
        listener->delay = kAcceptBackoffFirst;
        beast::error_code peer_ec;
        // Fails if the client has already left; the peer is then recorded as "?".
        const auto endpoint = socket.remote_endpoint(peer_ec);
        std::string peer = peer_ec ? std::string("?") : endpoint.address().to_string();
        // Small replies go out at once instead of waiting to be merged with later data. A failure
        // here is harmless and ignored.
        socket.set_option(tcp::no_delay(true), peer_ec);
        if (listener->tls) {
            using TlsStream = beast::ssl_stream<beast::tcp_stream>;
            std::make_shared<Session<TlsStream>>(
                TlsStream(beast::tcp_stream(std::move(socket)), *listener->tls), listener->routes,
                listener->state, std::move(peer))
                ->start();
        } else {
            std::make_shared<Session<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)),
                                                         listener->routes, listener->state, std::move(peer))
                ->start();
        }
        accept_next(listener);
    });
}

} // namespace

// Sets everything up synchronously, including a blocking name look-up, and returns the first
// failure as text. Connections are served only while io is being run.
std::variant<Bound, std::string> listen_http(asio::io_context& io, const std::string& host,
                                             unsigned short port, const std::optional<TlsFiles>& tls,
                                             HttpRoutes routes, HttpSettings settings) {
    auto listener = std::make_shared<Listener>(io);
    listener->routes = std::make_shared<const HttpRoutes>(std::move(routes));
    listener->state->settings = settings;
    beast::error_code ec;
    if (tls) {
        listener->tls.emplace(asio::ssl::context::tls_server);
        auto& ctx = *listener->tls;
        // With these versions switched off, clients need TLS 1.2 or newer.
        ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1);
        ctx.use_certificate_chain_file(tls->certificate.string(), ec);
        if (ec) return "certificato non leggibile: " + ec.message();
        ctx.use_private_key_file(tls->key.string(), asio::ssl::context::pem, ec);
        if (ec) return "chiave non leggibile: " + ec.message();
    }
    tcp::resolver resolver(io);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec || results.empty()) return "indirizzo non valido: " + host;
    // Only the first resolved address is bound, even when the host has several.
    const tcp::endpoint endpoint = *results.begin();
    auto& acceptor = listener->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    // Lets a restarted server bind its port while old connections are still winding down. Each
    // step here runs only if the one before succeeded, so ec keeps the first error.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return "impossibile ascoltare su " + host + ":" + std::to_string(port) + ": " + ec.message();
    // Read back from the socket, since with port 0 the system picks the number.
    const auto bound = acceptor.local_endpoint(ec).port();
    accept_next(listener);
    return Bound{listener, bound};
}

void stop_listening(Listener& listener) {
    // Set before the close and the cancel, so that an accept or timer completion already queued
    // sees it and does not start another accept.
    listener.state->stopping = true;
    beast::error_code ignored;
    listener.acceptor.close(ignored);
    listener.backoff.cancel();
}

// For a total of 1000, "bytes=500-" gives offset 500 and length 500, "bytes=900-2000" gives 900
// and 100, "bytes=-200" gives 800 and 200, and "bytes=1000-" is unsatisfiable.
std::optional<ByteRange> parse_range(std::string_view header, uint64_t total) {
    constexpr std::string_view prefix = "bytes=";
    if (header.substr(0, prefix.size()) != prefix) return std::nullopt;
    auto spec = header.substr(prefix.size());
    if (spec.find(',') != std::string_view::npos) return std::nullopt;
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    // The whole text must be digits: an empty one, a trailing character or a value too big for 64
    // bits gives nothing, and the header is then ignored.
    auto number = [](std::string_view s) -> std::optional<uint64_t> {
        uint64_t v = 0;
        if (s.empty()) return std::nullopt;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
        return v;
    };
    const auto first = spec.substr(0, dash);
    const auto last = spec.substr(dash + 1);
    if (first.empty()) {
        // The last N bytes.
        auto n = number(last);
        if (!n) return std::nullopt;
        if (*n == 0 || total == 0) return ByteRange{0, 0, true};
        // Asking for more than the file holds gives the whole file, and the subtraction below
        // cannot wrap.
        const auto len = std::min(*n, total);
        return ByteRange{total - len, len, false};
    }
    auto start = number(first);
    if (!start) return std::nullopt;
    // Also catches an empty file, so total - 1 below cannot wrap around.
    if (*start >= total) return ByteRange{0, 0, true};
    uint64_t end = total - 1;
    if (!last.empty()) {
        auto e = number(last);
        // An end before the start makes the header malformed, not unsatisfiable, so the whole file
        // is served.
        if (!e || *e < *start) return std::nullopt;
        end = std::min(*e, total - 1);
    }
    // Both ends are inclusive, hence the + 1: "bytes=0-0" is one byte.
    return ByteRange{*start, end - *start + 1, false};
}

std::string reason_of(unsigned status) {
    return std::string(http::obsolete_reason(static_cast<http::status>(status)));
}

// "a%2Fb" becomes "a/b", from 2 * 16 + 15 = 47. The result may hold any byte, zero included, so
// callers that need valid text or a path must check it themselves.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must be present: "%4" has size 2, and 0 + 2 reaches it, so it is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex(text[i + 1]);
        const int lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// Returns the first field whose decoded key matches. In "a=1&b=x+y%2B", "b" gives "x y+". A field
// without "=" has an empty value, a malformed key is skipped, and a malformed value for the
// matching key gives nothing.
std::optional<std::string> form_value(std::string_view form, std::string_view name) {
    while (!form.empty()) {
        const auto amp = form.find('&');
        auto pair = form.substr(0, amp);
        form = amp == std::string_view::npos ? std::string_view() : form.substr(amp + 1);
        const auto eq = pair.find('=');
        std::string key(pair.substr(0, eq));
        // Done before decoding, so that an escaped plus, "%2B", remains a plus; the value below
        // follows the same order.
        std::replace(key.begin(), key.end(), '+', ' ');
        auto decoded_key = percent_decode(key);
        if (!decoded_key || *decoded_key != name) continue;
        std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        std::replace(value.begin(), value.end(), '+', ' ');
        return percent_decode(value);
    }
    return std::nullopt;
}

} // namespace cadenza::server
