#pragma once
// The HTTP layer shared by every network operation: one client per command
// invocation (no pool shared across commands), the URL encoders, and the mapping
// of replies to results or AppErrors. It knows no feature and no setting.
//
// Threads: an HttpClient belongs to the command that made it and is used by that
// command's thread only; nothing here is shared between commands.

#include "base/error.hpp"
#include "base/json.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cadenza {

inline constexpr const char* kUserAgent = "Cadenza/1.0";

inline constexpr std::size_t kMaxReplyBytes = 16u << 20;
// The account's whole track list: some 300 bytes a track, 100,000 tracks and more.
inline constexpr std::size_t kMaxTrackListBytes = 64u << 20;
// Longest wait for the connection (TCP and TLS) of any request.
inline constexpr std::chrono::milliseconds kConnectTimeout{15'000};
// Below this many bytes a second over the stall window, a transfer without a
// whole-exchange time-out counts as stalled.
inline constexpr long kStallBytesPerSecond = 64;

// The stall window: 60 seconds, or CADENZA_HTTP_STALL_SECS (tests shorten it).
std::chrono::seconds stall_window();

// Whether a header value can be sent as it stands: no control character (CR and LF
// above all, which would end the header and start another).
bool is_header_safe(std::string_view value);

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers; // sent in this order
    // Bearer token for the "Authorization" header. It is dropped when a redirect
    // leads to another origin or from https to http.
    std::optional<std::string> bearer;
    std::optional<std::string> body;
    // Whole exchange; none by default (only the operations that need one set it).
    // Every request also has a connection time-out, and one without a whole-exchange
    // time-out is abandoned when nothing (or next to nothing) arrives for a while:
    // see kConnectTimeout and stall_window().
    std::optional<std::chrono::milliseconds> timeout;
    // Longest body kept in memory; a longer one fails as an unreadable body. The
    // default fits every reply but the track list, which sets kMaxTrackListBytes.
    std::size_t max_body = kMaxReplyBytes;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    // Set when the status and headers arrived but reading the body failed.
    std::optional<std::string> body_error;
};

class HttpClient {
  public:
    // Stops the process with "impossibile creare il client HTTP" should libcurl be
    // unable to make a handle: with the fixed configuration that cannot happen. When
    // the library itself cannot be loaded, every request fails with that reason.
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // One attempt, no retry. Fails with a network error when no status line
    // arrived (connection, TLS, time-out, bad address); follows at most a few
    // redirects.
    Result<HttpResponse> send(const HttpRequest& request);

  private:
    void* handle_ = nullptr;
};

// "404 Not Found", "599 <unknown status code>".
std::string status_text(long status);

// Inserts an identifier into a request path: its own characters stay (including
// "/" and "."), while those that cannot appear in a URL path or would change the
// request (blank, "?", "#", "%", controls, non-ASCII bytes, ...) are percent-encoded.
std::string encode_path_segment(std::string_view id);
// Standard form encoding of one query value (blank as "+").
std::string encode_query_value(std::string_view value);

// --- Reply mapping ---------------------------------------------------------------

enum class On402 { MaxRequired, ServerError };

// Status outside 2xx: "max_required" (402 where the operation maps it) or
// "errore server: {}".
Status check_status(const HttpResponse& reply, On402 on402);
bool is_success(const HttpResponse& reply);
// The limits of a server reply's JSON: besides the nesting, about one value per 8
// bytes, so that a reply of tiny values cannot cost many times its size in memory.
JsonLimits reply_limits(std::string_view body);
// The 2xx body as JSON, or "<prefix>{}" with the reader's description.
Result<JsonDoc> reply_json(const HttpResponse& reply,
                           std::string_view prefix = "risposta del server non valida: ");
// The text inside a JSON error (without the "json error: " prefix).
std::string json_error_text(const AppError& e);

// Adds a JSON body with the JSON content type.
void set_json_body(HttpRequest& request, std::string json);

// Sends one request and answers the parsed 2xx body after the status check.
Result<JsonDoc> send_for_document(const HttpRequest& request, On402 on402);
// The same, re-serialised compactly for the page.
Result<std::string> send_for_json(const HttpRequest& request, On402 on402);
// Sends one request whose reply body is not read.
Status send_for_status(const HttpRequest& request, On402 on402);

} // namespace cadenza
