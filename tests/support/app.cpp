/*
 * Stands in for the platform behind an application handle. Events are appended under a lock until
 * a test takes them, pickers hand out queued answers in order, and the opener notes addresses or
 * returns a preset failure. A command goes through dispatch while the caller blocks for its reply.
 */
#include "support/app.hpp"

#include "app/startup.hpp"

#include <future>

namespace cadenza::test {

void RecordingEvents::emit(std::string_view event, std::string payload_json) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload_json)});
}

std::vector<RecordedEvent> RecordingEvents::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
}

std::optional<std::filesystem::path> FakeDialogs::pick_folder() {
    auto p = pick_files({});
    if (p.empty()) return std::nullopt;
    return p.front();
}

std::optional<std::filesystem::path> FakeDialogs::pick_file(const std::vector<FileFilter>& filters) {
    auto p = pick_files(filters);
    if (p.empty()) return std::nullopt;
    return p.front();
}

std::vector<std::filesystem::path> FakeDialogs::pick_files(const std::vector<FileFilter>& filters) {
    std::lock_guard lock(mutex_);
    last_filters = filters;
    if (answers_.empty()) return {};
    auto a = std::move(answers_.front());
    answers_.pop_front();
    return a;
}

void FakeDialogs::answer(std::vector<std::filesystem::path> paths) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(paths));
}

std::expected<void, std::string> FakeOpener::open_url(const std::string& url) {
    if (failure) return std::unexpected(*failure);
    opened.push_back(url);
    return {};
}

TestApp::TestApp() {
    // `app` gets the addresses of the other members and is declared after them, so it is destroyed
    // first, while they still exist.
    app = make_app({&events, &dialogs, &opener, &credentials});
}

CommandReply TestApp::call(std::string_view name, std::string_view args_json) {
    JsonDoc args;
    args.Parse(args_json.data(), args_json.size());
    std::promise<CommandReply> done;
    auto fut = done.get_future();
    // `done` is captured by reference: fut.get() keeps this frame alive until the reply is set, on
    // whichever thread that happens.
    dispatch(*app, name, std::move(args), [&done](CommandReply r) { done.set_value(std::move(r)); });
    return fut.get();
}

} // namespace cadenza::test
