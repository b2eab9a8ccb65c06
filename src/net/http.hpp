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

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers; // sent in this order
    // Bearer token for the "Authorization" header. It is dropped when a redirect
    // leads to another origin or from https to http.
    std::optional<std::string> bearer;
    std::optional<std::string> body;
    // Whole exchange; none by default (only the operations that need one set it).
    std::optional<std::chrono::milliseconds> timeout;
    // Longest body kept in memory; a longer one fails as an unreadable body.
    std::size_t max_body = 64u << 20;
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
