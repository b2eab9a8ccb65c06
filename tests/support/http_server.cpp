/*
 * Runs an HTTP or HTTPS server on loopback in a thread of its own. One catch-all handler,
 * registered for five methods, copies a request into a RecordedRequest, which handle() stores
 * before it picks the route by method and decoded path. Handlers run off the test's thread, so
 * mutex_ guards the routes, the recorded requests and the stopping flag they share with it. A
 * delayed reply sleeps on stopping_cv_, and the destructor wakes it before joining the server
 * thread.
 */
#include "support/http_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace cadenza::test {

namespace {

// Sizes are compared first because std::equal reads as many characters from b as a has. The casts
// matter too: tolower is undefined for a negative char.
bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::filesystem::path make_self_signed_cert() {
    char tmpl[] = "/tmp/cadenza-cert-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    std::filesystem::path dir(tmpl);
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" +
                      (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() +
                      "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
    return dir;
}

} // namespace

// Scans linearly because the multimap's own lookup is case-sensitive. With repeated names the
// first match in map order wins.
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return {};
}

bool RecordedRequest::has_header(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& kv) { return iequals(kv.first, name); });
}

TestServer::TestServer(Tls tls) : tls_(tls == Tls::SelfSigned) {
    if (tls_) {
        cert_dir_ = make_self_signed_cert();
        server_ = std::make_unique<httplib::SSLServer>((cert_dir_ / "cert.pem").c_str(),
                                                       (cert_dir_ / "key.pem").c_str());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    auto handler = [this](const httplib::Request& r, httplib::Response& res) {
        RecordedRequest rec;
        rec.method = r.method;
        rec.target = r.target;
        rec.path = r.path;
        for (const auto& [k, v] : r.headers)
            rec.headers.emplace(k, v);
        rec.body = r.body;
        Reply reply;
        handle(rec, reply);
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers)
            res.set_header(k, v);
        if (!reply.body.empty()) res.set_content(reply.body, reply.content_type);
    };
    const std::string any = R"(.*)";
    server_->Get(any, handler);
    server_->Post(any, handler);
    server_->Put(any, handler);
    server_->Delete(any, handler);
    server_->Patch(any, handler);
    // The system picks a free port here, before the thread starts, so url() is already valid when
    // the constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("bind failed");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
    {
        // Setting the flag under the mutex keeps a handler that has just tested it from missing
        // the notification and sleeping out its full delay.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopping_cv_.notify_all();
    server_->stop();
    thread_.join();
    server_.reset();
    if (!cert_dir_.empty()) std::filesystem::remove_all(cert_dir_);
}

std::string TestServer::url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void TestServer::on(const std::string& method, const std::string& path, Responder responder) {
    std::lock_guard lock(mutex_);
    // Assignment replaces an existing route, so a test can change an answer midway.
    routes_[{method, path}] = std::move(responder);
}

void TestServer::on(const std::string& method, const std::string& path, Reply reply) {
    on(method, path, [reply](const RecordedRequest&) { return reply; });
}

std::vector<RecordedRequest> TestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t TestServer::count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

void TestServer::handle(const RecordedRequest& req, Reply& out) {
    Responder responder;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
        auto it = routes_.find({req.method, req.path});
        // The responder is copied out and called after the lock is released, so it may itself call
        // on() or requests() without deadlocking.
        if (it != routes_.end()) responder = it->second;
    }
    out = responder ? responder(req) : Reply{.status = 404, .body = "", .content_type = "text/plain"};
    if (out.delay.count() > 0) {
        std::unique_lock lock(mutex_);
        // Waiting releases the mutex, so other requests are still recorded during the delay.
        stopping_cv_.wait_for(lock, out.delay, [this] { return stopping_; });
    }
}

} // namespace cadenza::test
