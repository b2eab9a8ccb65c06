#pragma once
// The server's HTTP/1.1 front: accepts connections (plain, or TLS when given a
// certificate), reads one request at a time per connection and writes the reply
// it gets back, keeping the connection open between requests.
//
// A request goes through two steps. Once its headers are in, the routes admit
// it or refuse it (`HttpRoutes::admit`): a refusal is answered without reading
// one byte of the body, so that a client that may not send a body cannot make
// the server hold it. An admitted request's body is then read, in memory or into
// a file, up to the limit the routes chose (413 beyond), and the whole request
// is handed to the routes' handler.
//
// Threads: one I/O thread runs every connection (`run_http`); a connection costs
// no thread, so thousands of held requests (long polls) wait side by side.
// `admit` and `handle` are called on the I/O thread and must not block it: they
// post their work elsewhere and answer through their callback or `Responder`,
// from any thread, exactly once.
//
// Time-outs: a connection that sends no byte of a request, or takes no byte of a
// reply, for the idle time-out is closed, and so is a kept-alive connection idle
// that long. A request held by its handler (a long poll) is not idle.

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace cadenza::server {

struct HttpRequest {
    std::string method;
    std::string path;  // the target before "?", still percent-encoded
    std::string query; // the text after "?", or empty
    std::string authorization;
    std::string filename; // "x-filename"
    std::string content_type;
    std::string range;
    std::string body;                // read in memory (BodyMode::Memory)
    std::filesystem::path body_file; // written to this file (BodyMode::File)
    uint64_t body_size = 0;          // the body's length, in either mode
    std::string peer;                // the client's address, for the sign-in throttle
};

// A part of a file sent as the body, read as it is written.
struct FileSlice {
    std::filesystem::path path;
    uint64_t offset = 0;
    uint64_t length = 0;
};

struct HttpReply {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
    // A body shared with others (a cached list), written from where it is:
    // replaces `body` when set.
    std::shared_ptr<const std::string> shared_body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<FileSlice> file; // replaces `body` when set
};

// The answer to one admitted request. `respond` may be called from any thread,
// once; later calls are ignored. `on_gone` registers what to do when the client
// closes its connection before the answer (a held request): it runs on the I/O
// thread, and never after `respond`.
class Responder {
  public:
    virtual ~Responder() = default;
    virtual void respond(HttpReply reply) = 0;
    virtual void on_gone(std::function<void()> gone) = 0;
};
using ResponderPtr = std::shared_ptr<Responder>;

// Where an admitted request's body goes.
enum class BodyMode {
    Memory, // `HttpRequest::body`
    File,   // `Admission::body_file`, handed over as `HttpRequest::body_file`
};

// What the routes decide from a request's headers.
struct Admission {
    // Answered at once; the body is not read, and the connection is closed
    // after the answer when a body was announced.
    std::optional<HttpReply> refusal;
    // The largest body accepted: a larger one is answered 413, from the
    // announced length when there is one.
    std::size_t body_limit = 0;
    BodyMode body_mode = BodyMode::Memory;
    // For BodyMode::File: a path that does not exist yet. The front removes it
    // when the body cannot be read whole; otherwise it belongs to `handle`.
    std::filesystem::path body_file;
    // Called on the I/O thread with the whole request.
    std::function<void(HttpRequest, ResponderPtr)> handle;
};

struct HttpRoutes {
    // Called on the I/O thread once a request's headers are in (`head` has
    // every field but the body). Must not block: it calls `admitted` once, from
    // any thread.
    std::function<void(const HttpRequest& head, std::function<void(Admission)> admitted)> admit;
};

struct TlsFiles {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

struct HttpSettings {
    std::chrono::milliseconds idle_timeout{30'000};
};

struct Listener;
using ListenerPtr = std::shared_ptr<Listener>;

// Binds `host:port` (port 0: a free one) and starts accepting on `io`. Answers
// the bound port, or an error text.
struct Bound {
    ListenerPtr listener;
    unsigned short port = 0;
};
std::variant<Bound, std::string> listen_http(boost::asio::io_context& io, const std::string& host,
                                             unsigned short port, const std::optional<TlsFiles>& tls,
                                             HttpRoutes routes, HttpSettings settings = {});

// Stops accepting; open connections finish their current exchange and close.
void stop_listening(Listener& listener);

// A "Range" header against a file of `total` bytes: nothing for the whole file
// (no header, or a form this server does not serve, such as several ranges),
// the slice asked for, or `unsatisfiable` when it starts past the end.
struct ByteRange {
    uint64_t offset = 0;
    uint64_t length = 0;
    bool unsatisfiable = false;
};
std::optional<ByteRange> parse_range(std::string_view header, uint64_t total);

// The standard reason phrase of a status.
std::string reason_of(unsigned status);

// Decodes %XX escapes ("+" stays "+"). Nothing when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);
// The value of `name` in an application/x-www-form-urlencoded text or a query
// ("+" is a blank there), or nothing.
std::optional<std::string> form_value(std::string_view form, std::string_view name);

} // namespace cadenza::server
