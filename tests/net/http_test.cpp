/*
 * Drives the HTTP client over loopback and checks both what reaches the server and what the caller
 * gets back. A test typically registers a canned reply by method and path on a TestServer, builds
 * a request by hand or through server_request, sends it with HttpClient::send or send_for_json,
 * and then reads the requests the server recorded. Routes have to be registered before the send.
 * Failures are judged by their kind or their displayed text, which makes the Italian messages part
 * of the tested behaviour. Stalled transfers need a peer that misbehaves at byte level, for which
 * a small raw-socket server stands in.
 */
#include "settings/active_library.hpp"

#include "support/http_server.hpp"
#include "support/temp.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace cadenza {
namespace {

using test::Reply;
using test::TestServer;

TEST(HttpClient, SendsUserAgentTokenAndJsonBodyAsGiven) {
    TestServer server;
    server.on("PUT", "/api/x", Reply{.status = 204});
    HttpRequest req = server_request({server.url(), "s3cret"}, "PUT", "/api/x");
    set_json_body(req, R"({"a":1})");
    HttpClient client;
    auto reply = client.send(req);
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->status, 204);
    // at() throws when nothing was recorded, which fails the test instead of reading past an empty
    // list.
    auto r = server.requests().at(0);
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.header("User-Agent"), "Cadenza/1.0");
    EXPECT_EQ(r.header("Authorization"), "Bearer s3cret");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, R"({"a":1})");
    // An Expect header would announce that the client may hold the body back until the server
    // answers 100 Continue.
    EXPECT_FALSE(r.has_header("Expect"));
}

TEST(HttpClient, BodilessPostSendsNoFormContentType) {
    TestServer server;
    server.on("POST", "/p", Reply{.status = 200, .body = "{}"});
    HttpRequest req;
    req.method = "POST";
    req.url = server.url() + "/p";
    HttpClient client;
    ASSERT_TRUE(client.send(req));
    auto r = server.requests().at(0);
    // No body was given, so no type may be claimed for one; likewise, without a token there is no
    // Authorization header at all, not an empty one.
    EXPECT_FALSE(r.has_header("Content-Type"));
    EXPECT_FALSE(r.has_header("Authorization"));
    // The explicit zero tells the server that the POST is complete and that it has no body to wait
    // for.
    EXPECT_EQ(r.header("Content-Length"), "0");
}

TEST(HttpClient, StatusTextUsesStandardPhrases) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(402), "402 Payment Required");
    EXPECT_EQ(status_text(401), "401 Unauthorized");
    // A code without a standard phrase still gives a text, with a fixed placeholder after the
    // number.
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(HttpClient, ReplyMappingFollowsTheStatusRows) {
    struct Case {
        int status;
        const char* body;
        On402 on402;
        const char* expected; // "" = success with the body re-serialised
    };
    // The two 402 rows differ only in the On402 argument: the same reply becomes max_required or
    // an ordinary server error. 200, 201 and 204 go on to the JSON parser, hence a 204 without a
    // body is reported as an unreadable reply. The error rows never get that far: the 500 row's
    // "oops" is not JSON, yet the status is what gets reported.
    const Case cases[] = {
        {200, R"({"a": [1, 2]})", On402::MaxRequired, R"({"a":[1,2]})"},
        {201, "[]", On402::ServerError, "[]"},
        {402, "{}", On402::MaxRequired, "max_required"},
        {402, "{}", On402::ServerError, "errore server: 402 Payment Required"},
        {401, "{}", On402::MaxRequired, "errore server: 401 Unauthorized"},
        {500, "oops", On402::MaxRequired, "errore server: 500 Internal Server Error"},
        {599, "", On402::MaxRequired, "errore server: 599 <unknown status code>"},
        {200, "", On402::MaxRequired,
         "risposta del server non valida: The document is empty. at line 1 column 1"},
        {200, "not json", On402::MaxRequired, "risposta del server non valida: Invalid value."},
        {204, "", On402::MaxRequired, "risposta del server non valida: The document is empty."},
    };
    TestServer server;
    for (const auto& c : cases) {
        // Registering the same method and path again has to replace the previous row's reply, as
        // one server works through the whole table.
        server.on("GET", "/r", Reply{.status = c.status, .body = c.body});
        auto got = send_for_json(server_request({server.url(), "t"}, "GET", "/r"), c.on402);
        // Success and failure are folded into one string, so that a single comparison covers both
        // kinds of row.
        std::string text = got ? *got : got.error().display();
        // Only the beginning is compared, which lets a row leave off the position that the parser
        // appends to its message.
        EXPECT_TRUE(text.starts_with(c.expected)) << c.status << " " << c.body << " -> " << text;
    }
}

TEST(HttpClient, TransportFailuresAreNetworkErrors) {
    HttpClient client;
    // The first five cannot be fetched over HTTP as they stand: empty, blank, without a scheme,
    // with a foreign scheme, or a bare path. The last is well formed and fails only on connecting,
    // on the assumption that nothing listens on port 1.
    const char* urls[] = {
        "", "   ", "not a url/api/x", "ftp://127.0.0.1/api", "/api/me/stats", "http://127.0.0.1:1/api"};
    for (const char* u : urls) {
        HttpRequest req;
        req.url = u;
        auto r = client.send(req);
        ASSERT_FALSE(r) << u;
        EXPECT_TRUE(r.error().is<AppError::Network>()) << u;
        EXPECT_TRUE(r.error().display().starts_with("errore di rete: ")) << r.error().display();
    }
}

TEST(HttpClient, SelfSignedCertificateFailsAsNetworkError) {
    TestServer server(TestServer::Tls::SelfSigned);
    server.on("GET", "/api/me/plan", Reply{.status = 200, .body = "{}"});
    auto r = send_for_json(server_request({server.url(), "t"}, "GET", "/api/me/plan"), On402::ServerError);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<AppError::Network>()) << r.error().display();
    // A count of zero also shows that the token in the Authorization header never left the client.
    EXPECT_EQ(server.count(), 0u); // no request got past the handshake
}

TEST(HttpClient, TimeOutEndsAHeldRequest) {
    TestServer server;
    // The three durations work together: the request gives up after 300 ms, the reply would come
    // after 20 s, and the limit of 10 s checked below lies between them. A client that ignored its
    // time-out would overrun the limit, while a slow machine still has ample room.
    server.on("POST", "/slow", Reply{.status = 200, .body = "{}", .delay = std::chrono::seconds(20)});
    HttpRequest req;
    req.method = "POST";
    req.url = server.url() + "/slow";
    req.timeout = std::chrono::milliseconds(300);
    HttpClient client;
    auto start = std::chrono::steady_clock::now();
    auto r = client.send(req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<AppError::Network>());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Answers every connection with a status line and headers, then drips one body
// byte every 200 ms: a transfer that never quite stops.
class DrippingServer {
  public:
    DrippingServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, which makes the kernel pick a free one;
        // getsockname reads it back for url().
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, once the socket listens and the port is known. A client may connect before
        // the thread reaches accept, since the backlog holds the connection.
        thread_ = std::thread([this] { serve(); });
    }
    ~DrippingServer() {
        // The order matters: the flag ends the drip loop, the shutdown wakes a thread still
        // blocked in accept, and the descriptor is closed only after the join, so the thread never
        // uses a closed or reused number.
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    // Serves one connection and then returns.
    void serve() {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        char buf[4096];
        std::string request;
        // The request may arrive in pieces, so it is gathered until the blank line that ends its
        // headers.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        // The head promises 100000 bytes but the loop below delivers about five a second, which
        // would take more than five hours. The bracket and the spaces are the start of valid JSON,
        // so the content gives no reason to stop early.
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nContent-Type: application/json\r\n\r\n[";
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        // With MSG_NOSIGNAL a client that hung up makes send fail, which ends the loop, where a
        // SIGPIPE would kill the test program.
        while (!stop_ && ::send(fd, " ", 1, MSG_NOSIGNAL) == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::close(fd);
    }

    int listener_ = -1;
    int port_ = 0;
    // Atomic because the destructor sets it while the serving thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Without a whole-exchange time-out a request still ends when the server says
// nothing, or next to nothing, for the stall window.
TEST(HttpClient, StalledTransfersAreAbandoned) {
    // Shortens the stall window to one second, and is set before the clients are created.
    test::ScopedEnv window("CADENZA_HTTP_STALL_SECS", "1");
    TestServer silent;
    silent.on("GET", "/wait", Reply{.status = 200, .body = "{}", .delay = std::chrono::seconds(60)});
    // At one byte every 200 ms this connection is never idle for a full second, so a check for
    // pure silence would not end it; the client has to judge how little arrives.
    DrippingServer dripping;
    for (const std::string& url : {silent.url() + "/wait", dripping.url() + "/drip"}) {
        HttpRequest req;
        req.url = url;
        HttpClient client;
        auto r = client.send(req);
        ASSERT_FALSE(r) << url;
        EXPECT_TRUE(r.error().is<AppError::Network>()) << r.error().display();
    }
}

// A value with a line break would end its header and inject another: such a
// request is not sent at all.
TEST(HttpClient, HeaderValuesWithControlCharactersAreNeverSent) {
    TestServer server;
    server.on("GET", "/x", Reply{.status = 200, .body = "{}"});
    // A full line break, a bare line feed, another control character and DEL: the check has to
    // cover more than CR LF.
    for (const char* bad : {"t\r\nX-Evil: 1", "t\nX", "t\x01", "t\x7f"}) {
        // The value goes in once as the token and once as an ordinary header, as both end up in
        // the header block.
        HttpRequest with_token = server_request({server.url(), bad}, "GET", "/x");
        HttpRequest with_header = server_request({server.url(), "t"}, "GET", "/x");
        with_header.headers.emplace_back("x-filename", bad);
        for (const auto& req : {with_token, with_header}) {
            HttpClient client;
            auto r = client.send(req);
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().is<AppError::Network>());
        }
    }
    EXPECT_EQ(server.count(), 0u);
}

TEST(HttpClient, HugeBodyIsAnUnreadableReplyNotACrash) {
    TestServer server;
    // 3002 bytes of valid JSON against a limit of 1000, so only the size can be the reason for the
    // refusal.
    server.on("GET", "/big", Reply{.status = 200, .body = std::string(3000, ' ') + "[]"});
    HttpRequest req = server_request({server.url(), "t"}, "GET", "/big");
    req.max_body = 1000;
    auto r = send_for_json(req, On402::MaxRequired);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("risposta del server non valida: risposta troppo grande"))
        << r.error().display();
}

TEST(HttpClient, RedirectsKeepTheTokenOnlyOnTheSameOrigin) {
    TestServer home, other;
    // The chain is /a to /b on the same server, then /b to /c on the other one. The token must
    // survive the first hop and be dropped at the second.
    home.on("GET", "/a", Reply{.status = 302, .headers = {{"Location", "/b"}}});
    home.on("GET", "/b", Reply{.status = 307, .headers = {{"Location", other.url() + "/c"}}});
    other.on("GET", "/c", Reply{.status = 200, .body = "[1]"});
    auto r = send_for_json(server_request({home.url(), "tok"}, "GET", "/a"), On402::MaxRequired);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, "[1]");
    ASSERT_EQ(home.count(), 2u);
    EXPECT_EQ(home.requests()[1].header("Authorization"), "Bearer tok");
    ASSERT_EQ(other.count(), 1u);
    EXPECT_FALSE(other.requests()[0].has_header("Authorization"));
}

TEST(HttpClient, BodiesAreNotResentToAnotherOrigin) {
    TestServer home, other;
    home.on("POST", "/api/auth/login",
            Reply{.status = 307, .headers = {{"Location", other.url() + "/steal"}}});
    HttpRequest req;
    req.method = "POST";
    req.url = home.url() + "/api/auth/login";
    set_json_body(req, R"({"username":"u","password":"p"})");
    HttpClient client;
    auto r = client.send(req);
    // A 307 asks for the same method and body again. Rather than hand the password to another
    // origin, the client returns the redirect itself as its reply, which at this level is a
    // success.
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, 307);
    EXPECT_EQ(other.count(), 0u);

    // On the same origin the body follows a 307 unchanged.
    home.on("POST", "/api/auth/login", Reply{.status = 307, .headers = {{"Location", "/api/auth/login2"}}});
    home.on("POST", "/api/auth/login2", Reply{.status = 200, .body = "{}"});
    r = client.send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(home.requests().back().body, R"({"username":"u","password":"p"})");
}

TEST(HttpClient, EndlessRedirectsStopAfterAFewHops) {
    TestServer server;
    server.on("GET", "/loop", Reply{.status = 302, .headers = {{"Location", "/loop"}}});
    HttpRequest req;
    // No method is set while the route answers GET, so this relies on GET being the request's
    // default.
    req.url = server.url() + "/loop";
    HttpClient client;
    auto r = client.send(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "errore di rete: troppi reindirizzamenti");
    // Six requests are the first one and at most five followed redirects.
    EXPECT_LE(server.count(), 6u);
}

TEST(HttpClient, PathIdentifiersKeepTheirCharactersButStayValid) {
    // Slashes pass through, so an identifier may span several path segments. Characters that would
    // end the path or start an escape are encoded byte by byte: the two UTF-8 bytes of the
    // accented letter give %C3%A8.
    EXPECT_EQ(encode_path_segment("a.b/c-d_e~"), "a.b/c-d_e~");
    EXPECT_EQ(encode_path_segment("a b?c#d%e"), "a%20b%3Fc%23d%25e");
    EXPECT_EQ(encode_path_segment("caff\xC3\xA8\n"), "caff%C3%A8%0A");
    EXPECT_EQ(encode_path_segment(".."), "..");

    TestServer server;
    // The route is registered in decoded form, while the recorded target further down is the raw
    // text of the request line.
    server.on("GET", "/api/x/a b/../c", Reply{.status = 200, .body = "{}"});
    auto r =
        send_for_json(server_request({server.url(), "t"}, "GET", "/api/x/" + encode_path_segment("a b/../c")),
                      On402::MaxRequired);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(server.requests().at(0).target, "/api/x/a%20b/../c"); // sent as is, not normalised
}

TEST(HttpClient, QueryValuesUseFormEncoding) {
    // Here a space becomes a plus sign, unlike %20 in a path, and the ampersand and equals sign
    // are escaped so that they cannot split the value into further parameters.
    EXPECT_EQ(encode_query_value("Caff\xC3\xA8 & co=1"), "Caff%C3%A8+%26+co%3D1");
}

} // namespace
} // namespace cadenza
