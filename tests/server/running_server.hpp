#pragma once
// A cadenza-server process for one test suite: its own data folder, accounts
// made with its command line, and plain HTTP requests to it over loopback.

#include "support/temp.hpp"

#include <httplib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cadenza::test {

// Runs the server program with `args` and `input` on standard input; answers
// its exit status, with standard error in `err` when given.
int run_server_cli(const std::vector<std::string>& args, const std::string& input = "",
                   std::string* err = nullptr, std::string* out = nullptr);

class RunningServer {
  public:
    // Starts `serve --data <folder> --listen 127.0.0.1:0` plus `extra`.
    explicit RunningServer(const std::vector<std::string>& extra = {});
    // The same, with the server's descriptor limit (soft and hard) set to
    // `fd_limit` before it starts.
    RunningServer(const std::vector<std::string>& extra, int fd_limit);
    ~RunningServer();
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    const std::filesystem::path& data() const { return data_; }
    const std::string& url() const { return url_; }
    int port() const { return port_; }
    int pid() const { return pid_; }
    httplib::Client client() const;

    // `user add` (with extra options); fails the test when it fails.
    void add_user(const std::string& name, const std::string& password,
                  const std::vector<std::string>& extra = {});
    // Signs in and answers the bearer token.
    std::string login(const std::string& name, const std::string& password);

    // SIGTERM, then the exit status (-1 when it did not end before the hang guard).
    int stop();
    // Stops the server and starts it again on the same data folder (a new port).
    void restart();

  private:
    void start();

    TempDir dir_;
    std::filesystem::path data_;
    std::string url_;
    int port_ = 0;
    int pid_ = -1;
    std::vector<std::string> extra_;
    int fd_limit_ = 0;
};

// A plain TCP connection to 127.0.0.1:`port`, for requests the HTTP client will
// not send (held, cut short, or announcing a body it never sends); -1 on failure.
int connect_loopback(int port);

httplib::Headers bearer(const std::string& token);

} // namespace cadenza::test
