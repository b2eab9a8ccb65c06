// The server's HTTP front against clients that misbehave: bodies announced and
// not allowed, bodies that stall, replies nobody reads, more connections than
// descriptors, and the order of the checks made from a request's headers.

#include "running_server.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace cadenza::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

long rss_kb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// User and system time of a process, in clock ticks.
long cpu_ticks(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// What arrives on `fd` until it closes or nothing comes for `quiet`.
std::string read_for(int fd, std::chrono::milliseconds quiet, bool* closed = nullptr) {
    std::string out;
    char buf[64 * 1024];
    if (closed) *closed = false;
    while (true) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(quiet.count())) <= 0) return out;
        const auto n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            if (closed) *closed = true;
            return out;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

int status_of(const std::string& reply) {
    return reply.rfind("HTTP/1.1 ", 0) == 0 && reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : -1;
}

// Sends as much of `bytes` as the connection takes within `limit`, without
// blocking; answers the amount sent.
std::size_t push(int fd, std::size_t bytes, std::chrono::milliseconds limit) {
    const std::string chunk(64 * 1024, 'x');
    std::size_t sent = 0;
    const auto end = Clock::now() + limit;
    while (sent < bytes && Clock::now() < end) {
        const auto n =
            send(fd, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
        pollfd pfd{fd, POLLOUT, 0};
        poll(&pfd, 1, 20);
    }
    return sent;
}

std::string head(const std::string& method, const std::string& path, const std::string& token,
                 std::optional<std::size_t> length) {
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: x\r\n";
    if (!token.empty()) text += "Authorization: Bearer " + token + "\r\n";
    if (length) text += "Content-Length: " + std::to_string(*length) + "\r\nx-filename: a.mp3\r\n";
    return text + "\r\n";
}

// The server program run with `args` and at most `limit` to end: its exit
// status (-1 when it had to be killed) and standard error.
int run_briefly(const std::vector<std::string>& args, std::string& err, std::chrono::seconds limit = 10s) {
    int err_pipe[2];
    if (pipe(err_pipe)) return -2;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(err_pipe[1], 2);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(err_pipe[0]);
        close(err_pipe[1]);
        std::vector<std::string> storage{CADENZA_SERVER_BIN};
        storage.insert(storage.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : storage)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(err_pipe[1]);
    err.clear();
    const auto end = Clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            close(err_pipe[0]);
            return -1;
        }
        std::this_thread::sleep_for(20ms);
    }
    err = read_for(err_pipe[0], 100ms);
    close(err_pipe[0]);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr std::size_t kUploadCap = 100'000'000;

class ServerFront : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = new RunningServer({"--idle-timeout", "1", "--upload-cap", std::to_string(kUploadCap)});
        server_->add_user("anna", "pw-anna");
        server_->add_user("ospite", "pw-ospite", {"--no-library-access"});
        server_->add_user("lettore", "pw-lettore");
        std::string err;
        ASSERT_EQ(run_server_cli(
                      {"user", "set", "--data", server_->data().string(), "--name", "lettore", "--read-only"},
                      "", &err),
                  0)
            << err;
        anna_ = server_->login("anna", "pw-anna");
        ospite_ = server_->login("ospite", "pw-ospite");
        lettore_ = server_->login("lettore", "pw-lettore");
    }
    static void TearDownTestSuite() { delete server_; }

    static inline RunningServer* server_ = nullptr;
    static inline std::string anna_, ospite_, lettore_;
};

// Every check made from the headers answers at once, before any byte of the
// body, in the order: route, token, library access, writable space, size.
TEST_F(ServerFront, HeadersAloneDecideRefusalsInTheirOrder) {
    struct Case {
        const char* method;
        const char* path;
        const std::string* token;
        std::size_t length;
        int status;
    };
    const std::string none;
    const Case cases[] = {
        {"POST", "/api/library/upload", &none, 1000, 401},
        {"POST", "/api/library/upload", &ospite_, 1000, 402},
        {"POST", "/api/library/upload", &lettore_, 1000, 403},
        {"POST", "/api/library/upload", &anna_, kUploadCap + 1, 413},
        {"POST", "/api/library/upload", &ospite_, kUploadCap + 1, 402}, // access before size
        {"POST", "/api/auth/login", &none, (1 << 20) + 1, 413},
        {"POST", "/api/playlists", &none, 100, 401},
        {"PUT", "/api/me/favorites/x", &ospite_, 100, 402},
        {"POST", "/api/nowhere", &anna_, 100, 404},
        {"PUT", "/api/auth/login", &none, 100, 405},
    };
    for (const auto& k : cases) {
        const int fd = connect_loopback(server_->port());
        ASSERT_GE(fd, 0);
        const auto text = head(k.method, k.path, *k.token, k.length);
        ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
        const auto start = Clock::now();
        const auto reply = read_for(fd, 3s);
        close(fd);
        EXPECT_EQ(status_of(reply), k.status) << k.method << " " << k.path << ": " << reply.substr(0, 60);
        EXPECT_LT(Clock::now() - start, 2s) << k.path;
        EXPECT_NE(reply.find("\"error\""), std::string::npos) << k.path;
    }
}

// Four clients announce 60 MiB uploads without a token and send slowly: each
// is refused from its headers, and the server holds none of their bytes.
TEST_F(ServerFront, UnauthenticatedUploadsAreRefusedBeforeTheirBody) {
    const long before = rss_kb(server_->pid());
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) {
        const int fd = connect_loopback(server_->port());
        ASSERT_GE(fd, 0);
        const auto text = head("POST", "/api/library/upload", "", std::size_t(60) << 20);
        ASSERT_GT(send(fd, text.data(), text.size(), MSG_NOSIGNAL), 0);
        fds.push_back(fd);
    }
    for (int fd : fds)
        push(fd, std::size_t(16) << 20, 500ms); // a slow sender: part of the body
    const long during = rss_kb(server_->pid());
    for (int fd : fds) {
        const auto reply = read_for(fd, 3s);
        EXPECT_EQ(status_of(reply), 401) << reply.substr(0, 60);
        close(fd);
    }
    EXPECT_LT(during - before, 16 * 1024) << "kB grown while bodies were sent";
}

// A body that stops arriving is dropped after the idle time-out (1 s here),
// and its partial file with it; so is a reply the client stops taking.
TEST_F(ServerFront, StalledBodiesAndUnreadRepliesAreDropped) {
    const int fd = connect_loopback(server_->port());
    ASSERT_GE(fd, 0);
    const auto text = head("POST", "/api/library/upload", anna_, 1'000'000);
    ASSERT_GT(send(fd, text.data(), text.size(), MSG_NOSIGNAL), 0);
    EXPECT_EQ(push(fd, 64 * 1024, 1s), 64u * 1024);
    bool closed = false;
    const auto start = Clock::now();
    read_for(fd, 6s, &closed);
    close(fd);
    EXPECT_TRUE(closed) << "the stalled upload is still open";
    EXPECT_LT(Clock::now() - start, 5s);
    // The partial file goes as the connection is dropped.
    EXPECT_TRUE(wait_until([&] { return fs::is_empty(server_->data() / "tmp"); }, 5s)) << "left behind";

    // An 8 MB image asked for and never read: more than the socket buffers hold.
    constexpr std::size_t kBytes = 8'000'000;
    std::ofstream(server_->data() / "covers" / "0123abcd.jpg", std::ios::binary) << std::string(kBytes, 'j');
    // A small receive window, set before connecting so that it holds.
    const int reader = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server_->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(reader, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const auto ask = head("GET", "/covers/0123abcd.jpg", "", std::nullopt);
    ASSERT_GT(send(reader, ask.data(), ask.size(), MSG_NOSIGNAL), 0);
    std::this_thread::sleep_for(3s);
    const auto got = read_for(reader, 3s, &closed);
    close(reader);
    EXPECT_EQ(status_of(got), 200);
    EXPECT_TRUE(closed);
    EXPECT_LT(got.size(), kBytes) << "the whole reply waited for a reader that did not read";
}

// More idle connections than descriptors: the server waits instead of
// spinning on failed accepts, and serves a newcomer once the idle ones time out.
TEST(ServerFrontLimits, RunningOutOfDescriptorsNeitherSpinsNorLocksOut) {
    RunningServer server({"--idle-timeout", "1"}, 128);
    std::vector<int> idle;
    for (int i = 0; i < 160; ++i) {
        const int fd = connect_loopback(server.port());
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    std::this_thread::sleep_for(200ms);
    const long before = cpu_ticks(server.pid());
    std::this_thread::sleep_for(2s);
    const long used = cpu_ticks(server.pid()) - before;
    const long per_second = sysconf(_SC_CLK_TCK);
    EXPECT_LT(used, per_second / 2) << "ticks in 2 s at the descriptor limit";

    auto c = server.client();
    c.set_connection_timeout(15, 0);
    c.set_read_timeout(15, 0);
    auto res = c.Get("/api/releases/cadenza/latest");
    ASSERT_TRUE(res) << "a new client is not served";
    EXPECT_EQ(res->status, 404);
    for (int fd : idle)
        close(fd);
}

TEST(ServerFrontLimits, ASecondServerOnTheSameFolderAndAnOversizedCapAreRefused) {
    RunningServer first;
    std::string err;
    EXPECT_EQ(run_briefly({"serve", "--data", first.data().string(), "--listen", "127.0.0.1:0"}, err), 1);
    EXPECT_NE(err.find("la cartella dei dati è già in uso da un altro cadenza-server"), std::string::npos)
        << err;
    auto c = first.client();
    EXPECT_EQ(c.Get("/api/releases/cadenza/latest")->status, 404); // the first one serves on

    TempDir dir;
    EXPECT_EQ(run_briefly({"serve", "--data", (dir.path() / "d").string(), "--listen", "127.0.0.1:0",
                           "--upload-cap", std::to_string((uint64_t(4) << 30) + 1)},
                          err),
              2);
    EXPECT_NE(err.find("--upload-cap vuole un numero di byte fino a 4 GiB"), std::string::npos) << err;
}

} // namespace
} // namespace cadenza::test
