#pragma once
// An in-process HTTP(S) server on loopback for the network tests. It records every
// request (method, raw target, headers, body) and answers from per-route replies,
// so tests can assert exactly what the client sent and how each reply is mapped.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace cadenza::test {

struct RecordedRequest {
    std::string method;
    std::string target; // as sent: path and query, percent-escapes kept
    std::string path;   // decoded path
    std::multimap<std::string, std::string> headers;
    std::string body;

    // The value of a header (case-insensitive name), or "" when absent.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Held this long before answering (cut short when the server stops).
    std::chrono::milliseconds delay{0};
    std::vector<std::pair<std::string, std::string>> headers;
};

using Responder = std::function<Reply(const RecordedRequest&)>;

class TestServer {
  public:
    enum class Tls { Off, SelfSigned };
    explicit TestServer(Tls tls = Tls::Off);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // "http://127.0.0.1:<port>" (or https).
    std::string url() const;
    int port() const { return port_; }

    // Replies for one method and decoded path; unrouted requests get 404.
    void on(const std::string& method, const std::string& path, Responder responder);
    void on(const std::string& method, const std::string& path, Reply reply);

    std::vector<RecordedRequest> requests() const;
    size_t count() const;

  private:
    void handle(const RecordedRequest& req, Reply& out);

    std::unique_ptr<httplib::Server> server_;
    std::filesystem::path cert_dir_;
    std::thread thread_;
    int port_ = 0;
    bool tls_ = false;
    mutable std::mutex mutex_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    std::map<std::pair<std::string, std::string>, Responder> routes_;
    std::vector<RecordedRequest> requests_;
};

} // namespace cadenza::test
