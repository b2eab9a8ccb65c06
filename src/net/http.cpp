/*
 * Sends HTTP requests through libcurl and turns the replies into JSON documents, text or a plain
 * status. HttpClient::send runs one transfer per hop and follows redirects itself, deciding at
 * each whether the token and the body may go along; on_header and on_body collect the reply in a
 * Transfer on its stack. A failure before a usable reply is a NetworkError, while a body cut short
 * after the headers still gives a reply, marked by body_error. The send_for_ helpers build on this
 * in a fixed order: send, check the status, then read the body.
 */
#include "net/http.hpp"

#include "base/log.hpp"
#include "net/curl_library.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace cadenza {

namespace {

// Five redirects are followed, which makes six requests at most; a sixth redirect fails the
// request.
constexpr int kMaxRedirects = 5;

// Only called by a client that has its handle, so once the library is loaded.
const CurlLibrary& curl_lib() {
    return **curl_library();
}

struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;
};

// Parses an absolute http(s) address. No scheme is guessed: an address without
// one is refused rather than sent somewhere in the clear.
std::optional<UrlParts> parse_url(const std::string& url, std::string& error) {
    CURLU* u = curl_lib().url();
    if (!u) {
        error = "memoria esaurita";
        return std::nullopt;
    }
    UrlParts parts;
    // The flag lets the parser accept schemes libcurl does not support, so they reach the scheme
    // test below and get its clearer message.
    CURLUcode rc = curl_lib().url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
        error = std::string(curl_lib().url_strerror(rc)) + " (" + url + ")";
        curl_lib().url_cleanup(u);
        return std::nullopt;
    }
    // url_get allocates the string it hands out, so it is copied and then released with libcurl's
    // own free. On failure the pointer stays null, which that function accepts, and `out` stays
    // empty.
    auto part = [&](CURLUPart what, std::string& out, unsigned flags) {
        char* p = nullptr;
        if (curl_lib().url_get(u, what, &p, flags) == CURLUE_OK && p) out = p;
        curl_lib().free(p);
    };
    part(CURLUPART_SCHEME, parts.scheme, 0);
    part(CURLUPART_HOST, parts.host, 0);
    part(CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT);
    curl_lib().url_cleanup(u);
    if (parts.scheme != "http" && parts.scheme != "https") {
        error = "indirizzo non http/https: " + url;
        return std::nullopt;
    }
    return parts;
}

// The token may follow a redirect only to the same host and port, and never from
// https down to http.
bool token_may_follow(const UrlParts& from, const UrlParts& to) {
    if (from.scheme == "https" && to.scheme != "https") return false;
    if (from.host != to.host) return false;
    if (from.scheme == to.scheme) return from.port == to.port;
    // http -> https on the same host: the port changes with the scheme.
    return true;
}

// State of one hop, handed to the callbacks through their user pointer. A fresh one per hop keeps
// the body of a redirect out of the final reply.
struct Transfer {
    CURL* curl = nullptr;
    std::size_t max_body = 0;
    std::string body;
    bool headers_done = false;
    bool too_big = false;
};

// libcurl calls this once per header line, and the blank line marks the end of a header block.
// headers_done later tells send whether a failed transfer had got as far as a real reply.
// Returning any other count than the one received would abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_lib().easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
        // A 1xx interim reply is followed by the real one.
        if (code >= 200) t->headers_done = true;
    }
    return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    // Tested before appending, so the body never grows past the limit: with a limit of 10 and 8
    // bytes held, a chunk of 3 is refused and one of 2 fits. The bytes already held stay in the
    // reply, next to its body_error.
    if (t->body.size() + len > t->max_body) {
        t->too_big = true;
        return 0; // aborts the transfer
    }
    t->body.append(data, len);
    return len;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

HttpClient::HttpClient() {
    // Without the library there is no handle, and every request fails saying why.
    if (!curl_library()) return;
    handle_ = curl_lib().easy_init();
    if (!handle_) {
        log::error("impossibile creare il client HTTP");
        std::fprintf(stderr, "cadenza: impossibile creare il client HTTP\n");
        std::abort();
    }
}

HttpClient::~HttpClient() {
    // Without a handle the library may not have loaded, and curl_lib() must not be called then.
    if (handle_) curl_lib().easy_cleanup(static_cast<CURL*>(handle_));
}

// Fails when no usable reply arrived or the request was refused beforehand. Any HTTP status, 404
// or 500 included, is a successful result here; check_status is what turns it into an error.
Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
    if (!handle_) return fail(NetworkError{curl_library().error()});
    CURL* curl = static_cast<CURL*>(handle_);
    // Working copies, because a redirect may change the address, method and body or withdraw the
    // token, while the caller's request stays untouched.
    std::string url = request.url;
    std::string method = request.method;
    std::optional<std::string> body = request.body;
    bool send_token = request.bearer.has_value();
    // Read only when the request has a time-out. A plain time point, not an
    // optional one: GCC 12 at -O2 warns falsely about the optional and fails the
    // optimised build.
    const auto deadline = request.timeout ? std::chrono::steady_clock::now() + *request.timeout
                                          : std::chrono::steady_clock::time_point{};

    std::string error;
    auto origin = parse_url(url, error);
    if (!origin) return fail(NetworkError{error});
    // A value with a line break would end its header and start another of the
    // sender's choosing.
    if (request.bearer && !is_header_safe(*request.bearer))
        return fail(NetworkError{"token non valido: contiene caratteri di controllo"});
    for (const auto& [name, value] : request.headers)
        if (!is_header_safe(name) || !is_header_safe(value))
            return fail(NetworkError{"intestazione non valida: " + name});

    for (int hop = 0;; ++hop) {
        // Clears the options of the previous hop, including its pointers to that hop's locals, but
        // keeps live connections for reuse.
        curl_lib().easy_reset(curl);
        char errbuf[CURL_ERROR_SIZE] = {0};
        Transfer t;
        t.curl = curl;
        t.max_body = request.max_body;

        curl_slist* headers = nullptr;
        std::string auth;
        if (send_token) {
            auth = "Authorization: Bearer " + *request.bearer;
            headers = curl_lib().slist_append(headers, auth.c_str());
        }
        for (const auto& [name, value] : request.headers) {
            std::string h = name + ": " + value;
            // slist_append copies the string, so `h` may go out of scope; it returns the head of
            // the list, which has to be stored back.
            headers = curl_lib().slist_append(headers, h.c_str());
        }
        // No "Expect: 100-continue" round trip, and no form content type made up
        // by libcurl for a request without a body.
        headers = curl_lib().slist_append(headers, "Expect:");
        if (!body) headers = curl_lib().slist_append(headers, "Content-Type:");

        curl_lib().easy_setopt(curl, CURLOPT_URL, url.c_str());
        // The default only: a User-Agent among the request's own headers, such as the lyrics
        // provider sends, takes its place.
        curl_lib().easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
        // Keeps libcurl from using signals for its time-outs, which would be unsafe in a program
        // with several threads.
        curl_lib().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_lib().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        // Stops libcurl from collapsing "/./" and "/../" in the path, so the address goes out as
        // written.
        curl_lib().easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
        // Redirects are left to the loop, which has to judge the token and the body before each
        // hop.
        curl_lib().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_lib().easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        // The value 2 demands that the certificate match the host name, in addition to the check
        // of its chain above.
        curl_lib().easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_lib().easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
        curl_lib().easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_lib().easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
        curl_lib().easy_setopt(curl, CURLOPT_HEADERDATA, &t);
        curl_lib().easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
        curl_lib().easy_setopt(curl, CURLOPT_WRITEDATA, &t);
        if (method == "GET") {
            curl_lib().easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        } else if (method == "POST") {
            curl_lib().easy_setopt(curl, CURLOPT_POST, 1L);
        } else {
            curl_lib().easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        if (body) {
            // The explicit size lets a body contain zero bytes. libcurl does not copy the data
            // given below, so `body` must stay unchanged until easy_perform returns.
            curl_lib().easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
            curl_lib().easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        } else if (method == "POST" || method == "PUT") {
            // Announces an empty body. A POST without this would have libcurl take its data from
            // the read callback, which by default reads standard input.
            curl_lib().easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
            curl_lib().easy_setopt(curl, CURLOPT_POSTFIELDS, "");
        }
        curl_lib().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
        if (request.timeout) {
            // The deadline covers the whole chain of redirects: with 10 seconds allowed and 4
            // spent on the first hop, the second gets about 6000 ms. The floor of 1 matters
            // because libcurl takes 0 as no time-out at all.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            curl_lib().easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                                   static_cast<long>(std::max<int64_t>(left.count(), 1)));
        } else {
            // A server that accepts and then says nothing, or drips a byte now and
            // then, would otherwise hold the request (and its thread) for ever.
            curl_lib().easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
            curl_lib().easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall_window().count()));
        }

        CURLcode rc = curl_lib().easy_perform(curl);
        // The handle only borrows the list, so it may be freed only after the transfer.
        curl_lib().slist_free_all(headers);
        long status = 0;
        curl_lib().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // The buffer usually says more than the generic text for the code, but it may be left
        // empty.
        std::string what = errbuf[0] ? std::string(errbuf) : std::string(curl_lib().easy_strerror(rc));

        // A time-out always fails the request. Other errors do so only if they struck before the
        // real headers ended; after that the status is known and the reply is returned with
        // body_error set.
        if (rc != CURLE_OK && (rc == CURLE_OPERATION_TIMEDOUT || !t.headers_done || status == 0))
            return fail(NetworkError{what});

        HttpResponse reply;
        reply.status = status;
        if (rc != CURLE_OK) {
            reply.body_error =
                t.too_big ? "risposta troppo grande (oltre " + std::to_string(request.max_body) + " byte)"
                          : what;
        }
        reply.body = std::move(t.body);
        if (!is_redirect(status) || rc != CURLE_OK) return reply;

        char* location = nullptr;
        curl_lib().easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
        // libcurl gives an absolute address here even for a relative Location, and null when there
        // is none; the redirect is then the final reply.
        if (!location) return reply;
        if (hop >= kMaxRedirects) return fail(NetworkError{"troppi reindirizzamenti"});
        // Copied because the string belongs to the handle, which the next hop resets.
        std::string next(location);
        auto next_origin = parse_url(next, error);
        if (!next_origin) return fail(NetworkError{error});
        // A 303 turns into a GET whatever the method was, a 301 or 302 only after a POST. A PUT
        // answered with 301, or any request answered with 307 or 308, keeps its method and body.
        const bool body_dropped = status == 303 || ((status == 301 || status == 302) && method == "POST");
        if (!token_may_follow(*origin, *next_origin)) {
            // A body kept across the hop may hold a password or the user's file:
            // it is not re-sent elsewhere; the redirect itself becomes the reply.
            if (body && !body_dropped) return reply;
            if (send_token)
                log::warn("reindirizzamento verso {}: credenziali non inoltrate", next_origin->host);
            // Never set again: if host A redirects to B and B back to A, the last request goes
            // without the token too.
            send_token = false;
        }
        if (body_dropped) {
            method = "GET";
            body.reset();
        }
        url = std::move(next);
        // The next redirect is compared with this hop, not with the first address.
        origin = std::move(next_origin);
    }
}

// 404 gives "404 Not Found"; a code outside the table, such as 299, gives "299 <unknown status
// code>".
std::string status_text(long status) {
    const char* phrase = nullptr;
    switch (status) {
    case 100:
        phrase = "Continue";
        break;
    case 101:
        phrase = "Switching Protocols";
        break;
    case 102:
        phrase = "Processing";
        break;
    case 200:
        phrase = "OK";
        break;
    case 201:
        phrase = "Created";
        break;
    case 202:
        phrase = "Accepted";
        break;
    case 203:
        phrase = "Non Authoritative Information";
        break;
    case 204:
        phrase = "No Content";
        break;
    case 205:
        phrase = "Reset Content";
        break;
    case 206:
        phrase = "Partial Content";
        break;
    case 207:
        phrase = "Multi-Status";
        break;
    case 208:
        phrase = "Already Reported";
        break;
    case 226:
        phrase = "IM Used";
        break;
    case 300:
        phrase = "Multiple Choices";
        break;
    case 301:
        phrase = "Moved Permanently";
        break;
    case 302:
        phrase = "Found";
        break;
    case 303:
        phrase = "See Other";
        break;
    case 304:
        phrase = "Not Modified";
        break;
    case 305:
        phrase = "Use Proxy";
        break;
    case 307:
        phrase = "Temporary Redirect";
        break;
    case 308:
        phrase = "Permanent Redirect";
        break;
    case 400:
        phrase = "Bad Request";
        break;
    case 401:
        phrase = "Unauthorized";
        break;
    case 402:
        phrase = "Payment Required";
        break;
    case 403:
        phrase = "Forbidden";
        break;
    case 404:
        phrase = "Not Found";
        break;
    case 405:
        phrase = "Method Not Allowed";
        break;
    case 406:
        phrase = "Not Acceptable";
        break;
    case 407:
        phrase = "Proxy Authentication Required";
        break;
    case 408:
        phrase = "Request Timeout";
        break;
    case 409:
        phrase = "Conflict";
        break;
    case 410:
        phrase = "Gone";
        break;
    case 411:
        phrase = "Length Required";
        break;
    case 412:
        phrase = "Precondition Failed";
        break;
    case 413:
        phrase = "Payload Too Large";
        break;
    case 414:
        phrase = "URI Too Long";
        break;
    case 415:
        phrase = "Unsupported Media Type";
        break;
    case 416:
        phrase = "Range Not Satisfiable";
        break;
    case 417:
        phrase = "Expectation Failed";
        break;
    case 418:
        phrase = "I'm a teapot";
        break;
    case 421:
        phrase = "Misdirected Request";
        break;
    case 422:
        phrase = "Unprocessable Entity";
        break;
    case 423:
        phrase = "Locked";
        break;
    case 424:
        phrase = "Failed Dependency";
        break;
    case 426:
        phrase = "Upgrade Required";
        break;
    case 428:
        phrase = "Precondition Required";
        break;
    case 429:
        phrase = "Too Many Requests";
        break;
    case 431:
        phrase = "Request Header Fields Too Large";
        break;
    case 451:
        phrase = "Unavailable For Legal Reasons";
        break;
    case 500:
        phrase = "Internal Server Error";
        break;
    case 501:
        phrase = "Not Implemented";
        break;
    case 502:
        phrase = "Bad Gateway";
        break;
    case 503:
        phrase = "Service Unavailable";
        break;
    case 504:
        phrase = "Gateway Timeout";
        break;
    case 505:
        phrase = "HTTP Version Not Supported";
        break;
    case 506:
        phrase = "Variant Also Negotiates";
        break;
    case 507:
        phrase = "Insufficient Storage";
        break;
    case 508:
        phrase = "Loop Detected";
        break;
    case 510:
        phrase = "Not Extended";
        break;
    case 511:
        phrase = "Network Authentication Required";
        break;
    default:
        break;
    }
    return std::to_string(status) + " " + (phrase ? phrase : "<unknown status code>");
}

// Escapes control bytes, those from 0x7F up and the listed characters, byte by byte: "a b" becomes
// "a%20b" and "è" in UTF-8 becomes "%C3%A8". The percent sign is escaped as well, so the input
// must not be encoded already: "%20" would become "%2520".
std::string encode_path_segment(std::string_view id) {
    static constexpr std::string_view kEncoded = " \"#%<>?[\\]^`{|}";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(id.size());
    // Unsigned, so that the shift and mask below give an index from 0 to 15 for high bytes too.
    for (unsigned char c : id) {
        if (c < 0x20 || c >= 0x7F || kEncoded.find(static_cast<char>(c)) != std::string_view::npos) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Form encoding, where a space becomes a plus sign, unlike in encode_path_segment. A real plus is
// therefore escaped: "A+B C" becomes "A%2BB+C".
std::string encode_query_value(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '*') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

bool is_success(const HttpResponse& reply) {
    return reply.status >= 200 && reply.status <= 299;
}

// Anything outside 200 to 299 is an error, including a redirect that send handed back unfollowed.
// A 402 gets its own error only if the caller asks for it; otherwise it reads "errore server: 402
// Payment Required".
Status check_status(const HttpResponse& reply, On402 on402) {
    if (is_success(reply)) return {};
    if (reply.status == 402 && on402 == On402::MaxRequired) return fail(AppError::max_required());
    return fail_message("errore server: " + status_text(reply.status));
}

JsonLimits reply_limits(std::string_view body) {
    JsonLimits limits;
    // Scales the limit with the body: 10000 bytes allow 1250 + 1024 = 2274 values. The constant
    // leaves room for small replies, where values are short and dense.
    limits.max_values = body.size() / 8 + 1024;
    return limits;
}

std::chrono::seconds stall_window() {
    if (const char* v = std::getenv("CADENZA_HTTP_STALL_SECS")) {
        char* end = nullptr;
        long s = std::strtol(v, &end, 10);
        // The whole text must be a positive number: "30" is taken, while "30s", "0" and "-5" fall
        // back to 60 seconds.
        if (end != v && *end == '\0' && s > 0) return std::chrono::seconds(s);
    }
    return std::chrono::seconds(60);
}

bool is_header_safe(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        // Without the cast, UTF-8 bytes would be negative where char is signed and would be
        // refused as below 0x20. Tabs are refused along with line breaks.
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

// Takes the bare message of a JSON error, so that reply_json can put its own prefix before it.
std::string json_error_text(const AppError& e) {
    if (auto* j = std::get_if<AppError::Json>(&e.variant())) return j->message;
    return e.display();
}

Result<JsonDoc> reply_json(const HttpResponse& reply, std::string_view prefix) {
    // Tested before parsing, since a body cut short could still happen to be valid JSON. The
    // status is not looked at here; callers check it first.
    if (reply.body_error) return fail_message(std::string(prefix) + *reply.body_error);
    auto doc = parse_json(reply.body, reply_limits(reply.body));
    if (!doc) return fail_message(std::string(prefix) + json_error_text(doc.error()));
    return doc;
}

// Appends a header on each call, so it is meant to be called once per request. The method is left
// to the caller.
void set_json_body(HttpRequest& request, std::string json) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(json);
}

Result<JsonDoc> send_for_document(const HttpRequest& request, On402 on402) {
    HttpClient client;
    auto reply = client.send(request);
    if (!reply) return fail(reply.error());
    // Comes before the parsing, so an error page that is not JSON is reported by its status and
    // not as a parse error.
    if (auto st = check_status(*reply, on402); !st) return fail(st.error());
    return reply_json(*reply);
}

// Parses the reply and writes it out again, so the caller gets well-formed JSON text or an error,
// never the raw body.
Result<std::string> send_for_json(const HttpRequest& request, On402 on402) {
    auto doc = send_for_document(request, on402);
    if (!doc) return fail(doc.error());
    return to_json_text(*doc);
}

// For requests whose answer is the status alone: the body is not parsed, so an empty one is fine.
Status send_for_status(const HttpRequest& request, On402 on402) {
    HttpClient client;
    auto reply = client.send(request);
    if (!reply) return fail(reply.error());
    return check_status(*reply, on402);
}

} // namespace cadenza
