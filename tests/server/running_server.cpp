/*
 * Runs the server program as a child process so that tests can drive it from outside.
 * Administrative commands run to their end with their input and output on pipes, while the
 * long-running server is started on a port chosen by the system and announces its address in its
 * first line of output. Starting records the process id, address and port, which the HTTP helpers
 * rely on; stopping clears the process id. Accounts are added by a second process working on the
 * same data folder, so this may happen while the server runs.
 */
#include "running_server.hpp"

#include "base/json.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace cadenza::test {

namespace {

// The returned pointers point into `storage`, which must stay alive and unchanged until execv.
// They are taken only after the last string is added, because growing the vector can move the
// strings and leave earlier pointers dangling.
std::vector<char*> argv_of(const std::string& bin, const std::vector<std::string>& args,
                           std::vector<std::string>& storage) {
    storage.clear();
    storage.push_back(bin);
    for (const auto& a : args)
        storage.push_back(a);
    std::vector<char*> argv;
    for (auto& s : storage)
        argv.push_back(s.data());
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    return argv;
}

// Reads until end of file or an error. End of file comes only once every copy of the write end is
// closed, so the caller must close its own copy first or this blocks for good.
std::string drain(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

} // namespace

int run_server_cli(const std::vector<std::string>& args, const std::string& input, std::string* err,
                   std::string* out) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) return -1;
    std::vector<std::string> storage;
    // Built before the fork, so the child has no memory to allocate between fork and exec.
    auto argv = argv_of(CADENZA_SERVER_BIN, args, storage);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // The copies on 0, 1 and 2 stay open. If the child kept the write end of its own input, it
        // would never see that input end.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        execv(argv[0], argv.data());
        // Reached only if execv failed. _exit leaves the test program's exit handlers and
        // unflushed buffers alone, which the child inherited.
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (!input.empty()) (void)!write(in_pipe[1], input.data(), input.size());
    // Closing the pipe ends the child's input, even when there was none to write.
    close(in_pipe[1]);
    // The outputs are small: read them one after the other.
    auto o = drain(out_pipe[0]);
    auto e = drain(err_pipe[0]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (err) *err = e;
    if (out) *out = o;
    // A child ended by a signal gives -1, the same as a failure to create the pipes.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

RunningServer::RunningServer(const std::vector<std::string>& extra) : RunningServer(extra, 0) {}

RunningServer::RunningServer(const std::vector<std::string>& extra, int fd_limit)
    : data_(dir_.path() / "data"), extra_(extra), fd_limit_(fd_limit) {
    start();
}

// The address changes, so clients made before this call point at the old port and must be made
// anew.
void RunningServer::restart() {
    stop();
    start();
}

void RunningServer::start() {
    // Port 0 lets the system pick a free port, so several servers can run side by side.
    std::vector<std::string> args{"serve", "--data", data_.string(), "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra_.begin(), extra_.end());
    int out_pipe[2];
    if (pipe(out_pipe)) throw std::runtime_error("pipe");
    std::vector<std::string> storage;
    auto argv = argv_of(CADENZA_SERVER_BIN, args, storage);
    pid_ = fork();
    if (pid_ == 0) {
        // Only standard output is captured; error messages still go where the test's own do.
        dup2(out_pipe[1], 1);
        close(out_pipe[0]);
        close(out_pipe[1]);
        // Set in the child, so the test process keeps its own limit; the setting survives execv. 0
        // leaves the inherited limit as it is.
        if (fd_limit_ > 0) {
            const rlimit limit{static_cast<rlim_t>(fd_limit_), static_cast<rlim_t>(fd_limit_)};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    // With this copy closed, a server that dies early gives end of file and ends the loop below at
    // once instead of using up the guard.
    close(out_pipe[1]);
    // The first line tells the address once the server accepts connections.
    std::string line;
    pollfd pfd{out_pipe[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        // Waits at most 200 ms at a time so that the deadline is checked again. The line may also
        // arrive in several pieces.
        if (poll(&pfd, 1, 200) <= 0) continue;
        char c[256];
        const auto n = read(out_pipe[0], c, sizeof c);
        if (n <= 0) break;
        line.append(c, static_cast<std::size_t>(n));
    }
    close(out_pipe[0]);
    const std::string prefix = "listening on ";
    if (line.rfind(prefix, 0) != 0) throw std::runtime_error("the server did not start: " + line);
    url_ = line.substr(prefix.size(), line.find('\n') - prefix.size());
    // The port follows the last colon, as the address has others before it: one ending in ":41000"
    // gives 41000.
    port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
}

RunningServer::~RunningServer() {
    if (pid_ > 0) stop();
}

int RunningServer::stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    // Polls without blocking, so a server that hangs cannot hang the test. The process id is
    // cleared once the child is reaped, because the system may give the number to another process.
    if (wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
}

httplib::Client RunningServer::client() const {
    httplib::Client c("127.0.0.1", port_);
    // Longer than the 30 s for which the relay may hold a heartbeat, so that a held request does
    // not time out on the client's side.
    c.set_read_timeout(60, 0);
    return c;
}

void RunningServer::add_user(const std::string& name, const std::string& password,
                             const std::vector<std::string>& extra) {
    std::vector<std::string> args{"user", "add", "--data", data_.string(), "--name", name};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string err;
    // The password goes in on standard input, ended by a newline. On failure ASSERT_EQ leaves only
    // this function: the test is marked as failed but its caller goes on.
    ASSERT_EQ(run_server_cli(args, password + "\n", &err), 0) << err;
}

std::string RunningServer::login(const std::string& name, const std::string& password) {
    auto c = client();
    JsonOut body;
    body.begin_object().member("username", name).member("password", password).end_object();
    auto res = c.Post("/api/auth/login", body.take(), "application/json");
    // Any failure, from no connection to a refused password, gives an empty string, which tests
    // use to check that a sign-in is refused.
    if (!res || res->status != 200) return {};
    auto doc = parse_json(res->body);
    if (!doc || !doc->IsObject() || !find_member(*doc, "token")) return {};
    // Copied into a string of its own, because the parsed document is gone after the return.
    return std::string(as_view(*find_member(*doc, "token")));
}

httplib::Headers bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
}

int connect_loopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Closed here because the caller receives only -1 and could not close it.
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace cadenza::test
