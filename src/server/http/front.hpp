#pragma once
// The server's HTTP/1.1 front: accepts connections (plain, or TLS when given a
// certificate), reads one request at a time per connection with a body cap chosen
// by the route, hands it to the handler and writes the reply it gets back,
// keeping the connection open between requests.
//
// Threads: one I/O thread runs every connection (`run_http`); a connection costs
// no thread, so thousands of held requests (long polls) wait side by side.
// Handlers are called on the I/O thread and must not block it: they post their
// work elsewhere and answer through their `Exchange`, from any thread, exactly
// once.

#include <boost/asio/io_context.hpp>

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
    std::string body;
    std::string peer; // the client's address, for the sign-in throttle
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
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<FileSlice> file; // replaces `body` when set
};

// One request in flight. `respond` may be called from any thread, once; later
// calls are ignored. `on_gone` registers what to do when the client closes its
// connection before the answer (a held request): it runs on the I/O thread, and
// never after `respond`.
class Exchange {
  public:
    virtual ~Exchange() = default;
    virtual void respond(HttpReply reply) = 0;
    virtual void on_gone(std::function<void()> gone) = 0;
};
using ExchangePtr = std::shared_ptr<Exchange>;

struct HttpRoutes {
    // The largest body accepted for this method and path; a larger one is
    // answered 413 without reading it.
    std::function<std::size_t(const std::string& method, const std::string& path)> body_limit;
    std::function<void(HttpRequest, ExchangePtr)> handle;
};

struct TlsFiles {
    std::filesystem::path certificate;
    std::filesystem::path key;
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
                                             HttpRoutes routes);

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
