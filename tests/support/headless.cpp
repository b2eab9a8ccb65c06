/*
 * Runs the cadenza binary as a child process and talks to it over two pipes, one JSON object a
 * line. call() numbers a request and reads until the reply with that number; other lines go to
 * `others`, which wait_for_line() searches before it reads on. Both use read_line(), which keeps
 * bytes beyond a newline in `buffer_` for the next read.
 */
#include "support/headless.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace cadenza::test {

Headless::Headless(const std::map<std::string, std::string>& env, const std::vector<std::string>& args) {
    // A write to a child that has ended then fails with EPIPE, which send_line() throws, instead
    // of killing the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // The child's environment is built before the fork: between fork and exec a
    // child of this multi-threaded process may only make async-signal-safe calls
    // (a setenv there can wait forever on a lock another thread held at the fork).
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string_view var(*e);
        if (!env.contains(std::string(var.substr(0, var.find('='))))) vars.emplace_back(var);
    }
    for (const auto& [k, v] : env)
        vars.push_back(k + "=" + v);
    // These pointers lead into `vars`, which must not change from here to the exec.
    std::vector<char*> envp;
    for (auto& v : vars)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<const char*> argv = {CADENZA_BIN, "--headless"};
    for (const auto& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);

    int in[2], out[2];
    // Close-on-exec drops the child's spare pipe ends, while the dup2 copies on 0 and 1 stay open.
    // A child still holding the write end of its own input would never see it end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execve(CADENZA_BIN, const_cast<char**>(argv.data()), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_fd_ = in[1];
    out_fd_ = out[0];
}

Headless::~Headless() {
    if (in_fd_ >= 0) ::close(in_fd_);
    kill();
    if (out_fd_ >= 0) ::close(out_fd_);
}

void Headless::kill() {
    // After a wait or kill pid_ is -1, and signalling -1 would reach every process this user may
    // signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void Headless::send_line(const std::string& line) {
    std::string data = line + "\n";
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(in_fd_, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("write to cadenza: ") + std::strerror(errno));
        }
        off += static_cast<size_t>(n);
    }
}

std::optional<std::string> Headless::read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Looked at before the deadline, so a line already buffered is returned even with a
        // timeout of zero.
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[65536];
        ssize_t n = ::read(out_fd_, buf, sizeof buf);
        // At the end of output an unfinished last line stays in `buffer_`; the caller gets the
        // same empty result as for a timeout.
        if (n <= 0) return std::nullopt;
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

JsonDoc Headless::call(const std::string& cmd, const std::string& args_json,
                       std::chrono::milliseconds timeout) {
    int id = ++next_id_;
    send_line("{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args_json + "}");
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        auto line = read_line(left);
        if (!line) {
            ADD_FAILURE() << "no reply to " << cmd;
            return parse_or_die("{}");
        }
        auto doc = parse_or_die(*line);
        // A late reply to an earlier call that timed out carries another id and is set aside like
        // an event.
        if (doc.IsObject() && doc.HasMember("id") && doc["id"].IsInt() && doc["id"].GetInt() == id)
            return doc;
        others.push_back(*line);
    }
}

bool Headless::wait_for_line(const std::function<bool(const std::string&)>& pred,
                             std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t checked = 0;
    for (;;) {
        // `checked` lets each line be tested once per call. A match stays in `others`, so a later
        // call with the same predicate finds it again.
        for (; checked < others.size(); ++checked)
            if (pred(others[checked])) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        auto line = read_line(std::max(left, std::chrono::milliseconds(0)));
        if (!line) return false;
        others.push_back(std::move(*line));
    }
}

void Headless::close_input() {
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
}

int Headless::wait() {
    close_input();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // Follows the shell's convention for a child ended by a signal: SIGKILL, 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Does not end the run: bad text records a test failure and yields an empty object, which call()
// then treats as a line without an id.
JsonDoc parse_or_die(const std::string& text) {
    auto doc = parse_json(text);
    if (!doc) {
        ADD_FAILURE() << "not JSON: " << text;
        JsonDoc empty;
        empty.SetObject();
        return empty;
    }
    return std::move(*doc);
}

} // namespace cadenza::test
