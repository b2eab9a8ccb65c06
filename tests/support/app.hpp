#pragma once
// An application handle wired to in-memory platform fakes, for driving commands
// in-process: events are recorded, pickers answer from a queue, the opener records
// what it was asked to open.

#include "core/app.hpp"
#include "core/dispatch.hpp"
#include "support/memory_store.hpp"

#include <deque>
#include <mutex>

namespace cadenza::test {

struct RecordedEvent {
    std::string name;
    std::string payload;
};

class RecordingEvents final : public EventSink {
  public:
    void emit(std::string_view event, std::string payload_json) override;
    std::vector<RecordedEvent> take();

  private:
    std::mutex mutex_;
    std::vector<RecordedEvent> events_;
};

class FakeDialogs final : public Dialogs {
  public:
    std::optional<std::filesystem::path> pick_folder() override;
    std::optional<std::filesystem::path> pick_file(const std::vector<FileFilter>& filters) override;
    std::vector<std::filesystem::path> pick_files(const std::vector<FileFilter>& filters) override;

    // The next picker's answer; an empty list means cancelled.
    void answer(std::vector<std::filesystem::path> paths);
    std::vector<FileFilter> last_filters;

  private:
    std::mutex mutex_;
    std::deque<std::vector<std::filesystem::path>> answers_;
};

class FakeOpener final : public Opener {
  public:
    std::expected<void, std::string> open_url(const std::string& url) override;
    std::vector<std::string> opened;
    std::optional<std::string> failure;
};

struct TestApp {
    RecordingEvents events;
    FakeDialogs dialogs;
    FakeOpener opener;
    MemoryCredentialStore credentials;
    std::unique_ptr<App> app;

    TestApp();
    // Dispatches one call and waits for its reply, as the page would.
    CommandReply call(std::string_view name, std::string_view args_json = "{}");
};

} // namespace cadenza::test
