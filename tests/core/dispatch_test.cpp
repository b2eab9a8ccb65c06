#include "core/dispatch.hpp"

#include "support/app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace cadenza {
namespace {

std::atomic<int> handled{0};
std::thread::id handler_thread;

Result<std::string> echo_name(App&, const JsonValue& args) {
    ++handled;
    handler_thread = std::this_thread::get_id();
    return "\"" + std::string(arg_string(args, "name")) + "\"";
}

Result<std::string> always_fails(App&, const JsonValue&) {
    ++handled;
    return fail_message("non riuscito");
}

CommandReply call(const CommandTable& table, App& app, std::string_view name, const char* args) {
    JsonDoc doc;
    doc.Parse(args);
    std::promise<CommandReply> done;
    dispatch(table, app, name, std::move(doc), [&](CommandReply r) { done.set_value(std::move(r)); });
    return done.get_future().get();
}

// The toolkit runs whatever table it is given: the commands below belong to no
// feature and are found, checked and run like the program's own.
TEST(Dispatch, RunsTheTableItIsGiven) {
    test::TestApp t;
    const CommandTable table({
        {"echo_sync", CommandKind::Sync, {{"name", ArgType::String}}, echo_name},
        {"echo_async", CommandKind::Async, {{"name", ArgType::String}}, echo_name},
        {"fails", CommandKind::Sync, {}, always_fails},
    });
    handled = 0;

    EXPECT_EQ(call(table, *t.app, "echo_sync", R"({"name": "a"})"), CommandReply("\"a\""));
    EXPECT_EQ(handler_thread, std::this_thread::get_id());
    EXPECT_EQ(call(table, *t.app, "echo_async", R"({"name": "b"})"), CommandReply("\"b\""));
    EXPECT_NE(handler_thread, std::this_thread::get_id());
    EXPECT_EQ(call(table, *t.app, "fails", "{}"), CommandReply(std::unexpected("non riuscito")));
    EXPECT_EQ(handled, 3);

    // Refused before any handler runs: a name of another table, bad arguments.
    EXPECT_EQ(call(table, *t.app, "get_app_info", "{}"),
              CommandReply(std::unexpected("comando sconosciuto: get_app_info")));
    EXPECT_FALSE(call(table, *t.app, "echo_sync", R"({"name": 1})"));
    EXPECT_FALSE(call(table, *t.app, "echo_async", "{}"));
    EXPECT_EQ(handled, 3);
}

} // namespace
} // namespace cadenza
