#pragma once
// Drives the real program through its headless bridge: starts `cadenza --headless`
// with pipes on standard input and output, writes request lines and reads replies.

#include "base/json.hpp"
#include "support/wait.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cadenza::test {

class Headless {
  public:
    // `env` entries are added to (or replace) the test's own environment; `args`
    // follow `--headless` on the command line.
    explicit Headless(const std::map<std::string, std::string>& env = {},
                      const std::vector<std::string>& args = {});
    ~Headless();
    Headless(const Headless&) = delete;
    Headless& operator=(const Headless&) = delete;

    void send_line(const std::string& line);
    // The next output line, or nothing when none arrives in time or output ended.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = kHangGuard);
    // Sends one request and reads lines until the reply with that id; events and
    // other lines read meanwhile are kept in `others`.
    JsonDoc call(const std::string& cmd, const std::string& args_json = "{}",
                 std::chrono::milliseconds timeout = kHangGuard);
    // Waits until a line in `others` satisfies `pred`, reading further lines
    // into `others` meanwhile; false when none does in time or output ended.
    // `pred` sees each line once, in order, so it may count.
    bool wait_for_line(const std::function<bool(const std::string&)>& pred,
                       std::chrono::milliseconds timeout = kHangGuard);
    void close_input();
    // Waits for the process to end and answers its exit status.
    int wait();
    // Ends the process at once with SIGKILL, as a crash or a power cut would.
    void kill();
    int pid() const { return pid_; }

    std::vector<std::string> others;

  private:
    int pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    std::string buffer_;
    int next_id_ = 1000;
};

JsonDoc parse_or_die(const std::string& text);

} // namespace cadenza::test
