#pragma once
// The headless bridge: the command table and the events over standard input and
// output, one JSON object per line, for scripting, automated tests and diagnosis.
//
// Threads: the main thread reads requests and runs sync commands; async replies,
// events and pick requests are written from worker and audio threads. Every output
// line is written whole under one mutex. A worker asking for a pick blocks on the
// pick table until the main thread reads the matching pickReply, or input ends.

#include "base/ports.hpp"

#include <condition_variable>
#include <cstdio>
#include <initializer_list>
#include <istream>
#include <map>
#include <mutex>

namespace cadenza {

class HeadlessBridge final : public EventSink, public Dialogs {
  public:
    explicit HeadlessBridge(std::FILE* out);

    void emit(std::string_view event, std::string payload_json) override;
    std::optional<std::filesystem::path> pick_folder() override;
    std::optional<std::filesystem::path> pick_file(const std::vector<FileFilter>& filters) override;
    std::vector<std::filesystem::path> pick_files(const std::vector<FileFilter>& filters) override;

    // Serves requests until end of input, then waits for the replies in flight.
    void serve(const CallFn& call, std::istream& in);

  private:
    void handle_line(const CallFn& call, std::string_view line);
    void write_line(std::string_view line);
    // One line from pieces, written in order without joining them first (a reply
    // can run to megabytes).
    void write_line(std::initializer_list<std::string_view> pieces);
    std::vector<std::filesystem::path> request_pick(std::string_view kind,
                                                    const std::vector<FileFilter>& filters);

    std::mutex out_mutex_;
    std::FILE* out_;

    std::mutex pick_mutex_;
    std::condition_variable pick_cv_;
    std::map<uint64_t, std::optional<std::vector<std::filesystem::path>>> picks_;
    uint64_t next_pick_ = 0;
    bool input_closed_ = false;

    std::mutex flight_mutex_;
    std::condition_variable flight_cv_;
    size_t in_flight_ = 0;
};

} // namespace cadenza
