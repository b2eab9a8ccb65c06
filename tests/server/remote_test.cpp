// One-click sign-in through the approval page, listens noticed from heartbeats,
// and the remote-control relay: held heartbeats woken by a command or a change
// of output, the hand-over of playback, clients that go away, many devices at
// once, and a clean stop.

#include "base/json.hpp"
#include "running_server.hpp"
#include "store_fixture.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace cadenza::test {
namespace {

// Builds the JSON body of one heartbeat by joining strings, with no escaping, so a device id must
// not contain quotes or backslashes. The state is spliced in as raw JSON: passing "null" yields a
// JSON null, and an object has to arrive already written out. For example beat("tel", "null",
// false) gives deviceId "tel", name "PC tel", state null and wait false.
std::string beat(const std::string& device, const std::string& state, bool wait) {
    return R"({"deviceId":")" + device + R"(","name":"PC )" + device + R"(","platform":"linux","state":)" +
           state + R"(,"wait":)" + (wait ? "true" : "false") + "}";
}

// A heartbeat that waits, answered on another thread.
std::future<JsonDoc> held(const RunningServer& server, const std::string& token, const std::string& device,
                          const std::string& state = "null") {
    // The launch policy forces a real thread, since a deferred call would send nothing until
    // get(). The strings are copied but the server is held by reference, so it must outlive the
    // future. A future from std::async also blocks in its destructor, so a test that leaves early
    // still waits here for the answer.
    return std::async(std::launch::async, [&server, token, device, state] {
        auto c = server.client();
        return parsed(
            c.Post("/api/remote/heartbeat", bearer(token), beat(device, state, true), "application/json"));
    });
}

// Sends a held heartbeat on a raw socket, which the caller may close.
int raw_heartbeat(int port, const std::string& token, const std::string& device) {
    // The caller owns the returned descriptor and must close it; -1 means that the connection
    // failed. No answer is read here, which is what lets a test drop the connection in the middle
    // of a held request.
    const int fd = connect_loopback(port);
    if (fd < 0) return -1;
    const auto body = beat(device, "null", true);
    // The length has to match the body exactly: with a larger one the server would go on waiting
    // for the rest and never treat the heartbeat as received.
    const auto request =
        "POST /api/remote/heartbeat HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;
    (void)!write(fd, request.data(), request.size());
    return fd;
}

// A device missing from the list counts as offline, just like one listed with online false. Each
// call is a separate short request, so it can be repeated while another request of the same device
// is held.
bool device_online(const RunningServer& server, const std::string& token, const std::string& device) {
    auto list = parsed(server.client().Get("/api/remote/devices", bearer(token)));
    for (const auto& d : list.GetArray())
        if (text(d, "id") == device) return find_member(d, "online")->GetBool();
    return false;
}

// A held heartbeat is answered by the relay's own timer after 30 s whatever
// happens: one woken by a command or a change must be answered well before.
constexpr auto kWokenWithin = std::chrono::seconds(20);

// Each try is usually an HTTP request, so tries are spaced 50 ms apart. The result says whether
// the condition came true before the hang guard, and callers assert on it.
template <class F> bool eventually(F f) {
    return wait_until(f, kHangGuard, std::chrono::milliseconds(50));
}

// Follows one code from pending through a refused password to approved and spent, then lets a
// second code run out. The page is opened here with the polling code itself, which is expected to
// work too; the sign-in tests go through the code in the link. The lifetime of 2 applies to the
// first code as well, so nothing slow may be added before its approval.
TEST(ServerOneClick, ApprovalFormSignsTheCodeInOnce) {
    RunningServer server({"--code-ttl", "2"});
    server.add_user("dora", "pw-dora");
    auto c = server.client();
    auto start = parsed(c.Post("/api/app-auth/start", "", "application/json"));
    const auto code = text(start, "code");
    // The link names the approval, never the code the program polls with.
    EXPECT_EQ(text(start, "verifyUrl").rfind(server.url() + "/approve?code=", 0), 0u);
    EXPECT_EQ(text(start, "verifyUrl").find(code), std::string::npos);
    auto poll = [&](const std::string& k) {
        return text(parsed(c.Post("/api/app-auth/poll", R"({"code":")" + k + R"("})", "application/json")),
                    "status");
    };
    EXPECT_EQ(poll(code), "pending");
    // A code that was never issued gets the same answer as a spent or outlived one, so polling
    // does not tell these cases apart.
    EXPECT_EQ(poll("mai-dato"), "expired");

    auto page = c.Get("/approve?code=" + code);
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("name=\"password\""), std::string::npos);
    // The query decodes to a script tag, and the page must not repeat it as markup.
    EXPECT_EQ(c.Get("/approve?code=%3Cscript%3E")->body.find("<script>"), std::string::npos);

    // A wrong password must leave the code usable: the next poll still says pending, and the same
    // code is then approved with the right password.
    auto wrong =
        c.Post("/approve", "username=dora&password=no&code=" + code, "application/x-www-form-urlencoded");
    EXPECT_EQ(wrong->status, 401);
    EXPECT_EQ(poll(code), "pending");
    auto right = c.Post("/approve", "username=dora&password=pw-dora&code=" + code,
                        "application/x-www-form-urlencoded");
    EXPECT_EQ(right->status, 200);

    // This poll is written out instead of using the helper because the token is needed along with
    // the status, and the approved answer comes a single time.
    auto approved = parsed(c.Post("/api/app-auth/poll", R"({"code":")" + code + R"("})", "application/json"));
    EXPECT_EQ(text(approved, "status"), "approved");
    const auto token = text(approved, "token");
    auto verify = parsed(c.Get("/api/auth/verify", bearer(token)));
    EXPECT_EQ(text(*find_member(verify, "account"), "username"), "dora");
    EXPECT_EQ(poll(code), "expired"); // handed out once
    EXPECT_EQ(c.Get("/api/auth/verify", bearer(std::string(64, '0')))->status, 401);

    // An unused code ends with its lifetime.
    const auto late = text(parsed(c.Post("/api/app-auth/start", "", "application/json")), "code");
    // 2.5 s outlasts the lifetime of 2 given to the server, with half a second to spare.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(poll(late), "expired");
    // Even a correct password does not revive an outlived code: the form answers 404, not the 401
    // of a wrong password.
    EXPECT_EQ(
        c.Post("/approve", "username=dora&password=pw-dora&code=" + late, "application/x-www-form-urlencoded")
            ->status,
        404);
}

// Each test gets its own server process and data folder, because the test framework builds a new
// fixture object per test. Two accounts are signed in: token_ belongs to eva, whose devices the
// tests drive, and other_ to franco, who serves to show that accounts do not see each other's
// devices or history.
class ServerRemote : public testing::Test {
  protected:
    void SetUp() override {
        server_.add_user("eva", "pw-eva");
        server_.add_user("franco", "pw-franco");
        token_ = server_.login("eva", "pw-eva");
        other_ = server_.login("franco", "pw-franco");
    }
    RunningServer server_;
    std::string token_, other_;
};

// Covers both ways a command reaches a device: by waking a heartbeat already held, and by waiting
// in a queue for the next one.
TEST_F(ServerRemote, ACommandWakesTheHeldHeartbeatOfItsDevice) {
    auto c = server_.client();
    auto waiting = held(server_, token_, "tel");
    // The device becomes known through its heartbeat, which travels on another thread. Sending the
    // command before this check passes would race with it.
    ASSERT_TRUE(eventually([&] { return device_online(server_, token_, "tel"); }));
    // A timeout is the wanted result: it shows that the server holds the request instead of
    // answering at once with no commands.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // Another account cannot reach the device.
    EXPECT_EQ(c.Post("/api/remote/command", bearer(other_), R"({"deviceId":"tel","action":"play"})",
                     "application/json")
                  ->status,
              404);
    ASSERT_EQ(c.Post("/api/remote/command", bearer(token_),
                     R"({"deviceId":"tel","action":"seek","value":42.5})", "application/json")
                  ->status,
              200);
    ASSERT_EQ(waiting.wait_for(kWokenWithin), std::future_status::ready);
    // get() may be called once per future. The parsed answer stays in a local because the
    // references taken below point into it.
    auto answer = waiting.get();
    const auto& commands = *find_member(answer, "commands");
    ASSERT_EQ(commands.Size(), 1u);
    EXPECT_EQ(text(commands[0], "action"), "seek");
    EXPECT_EQ(find_member(commands[0], "value")->GetDouble(), 42.5);
    // No output has been chosen for this account yet, so the field is present but null.
    EXPECT_TRUE(find_member(answer, "outputDeviceId")->IsNull());

    // Commands queued while no heartbeat waits are handed out next time, once, in order.
    c.Post("/api/remote/command", bearer(token_), R"({"deviceId":"tel","action":"pause"})",
           "application/json");
    c.Post("/api/remote/command", bearer(token_), R"({"deviceId":"tel","action":"next"})",
           "application/json");
    // With wait false the server answers straight away, so this collects what has queued up. Pause
    // was sent first and next second, hence next is expected at index 1.
    auto next = parsed(
        c.Post("/api/remote/heartbeat", bearer(token_), beat("tel", "null", false), "application/json"));
    ASSERT_EQ(find_member(next, "commands")->Size(), 2u);
    EXPECT_EQ(text((*find_member(next, "commands"))[1], "action"), "next");
    // Handing the commands out removed them, so the same heartbeat now finds nothing.
    auto empty = parsed(
        c.Post("/api/remote/heartbeat", bearer(token_), beat("tel", "null", false), "application/json"));
    EXPECT_EQ(find_member(empty, "commands")->Size(), 0u);
}

// Runs in two stages: first the pc is the output and the mac mirrors it, then the output moves to
// the mac. The state reported by the pc in the first stage is what the mac must receive in the
// second, so the order of the requests matters.
TEST_F(ServerRemote, MovingTheOutputHandsThePlaybackOver) {
    auto c = server_.client();
    const std::string state =
        R"({"title":"Alba","trackId":"t1","isPlaying":true,"position":12,"duration":200,"queue":["t0","t1","t2"],"index":1})";
    // Both devices report once without waiting, so that the server knows them before one is chosen
    // as output.
    c.Post("/api/remote/heartbeat", bearer(token_), beat("pc", state, false), "application/json");
    c.Post("/api/remote/heartbeat", bearer(token_), beat("mac", "null", false), "application/json");
    ASSERT_EQ(
        c.Post("/api/remote/output", bearer(token_), R"({"deviceId":"pc"})", "application/json")->status,
        200);

    // The mirror's held heartbeat learns of a change of the output's state at once.
    auto mirror = held(server_, token_, "mac");
    ASSERT_TRUE(eventually([&] { return device_online(server_, token_, "mac"); }));
    // The mac already reported a moment ago, so being online does not prove that its held
    // heartbeat has arrived. The pause gives that request time to reach the server before the
    // state changes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Differs from the first state in isPlaying and in position, 13 instead of 12, so the values
    // checked later show which of the two reports was used.
    const std::string paused =
        R"({"title":"Alba","trackId":"t1","isPlaying":false,"position":13,"duration":200,"queue":["t0","t1","t2"],"index":1})";
    c.Post("/api/remote/heartbeat", bearer(token_), beat("pc", paused, false), "application/json");
    ASSERT_EQ(mirror.wait_for(kWokenWithin), std::future_status::ready);
    auto seen = mirror.get();
    EXPECT_EQ(text(seen, "outputDeviceId"), "pc");
    EXPECT_FALSE(find_member(*find_member(seen, "outputState"), "isPlaying")->GetBool());

    // Choosing the mac: it takes over the queue where the pc was, the pc pauses.
    auto pc_waiting = held(server_, token_, "pc", paused);
    ASSERT_TRUE(eventually([&] { return device_online(server_, token_, "pc"); }));
    // As with the mac, the pc was online before this heartbeat was sent, so the check above cannot
    // replace this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(
        c.Post("/api/remote/output", bearer(token_), R"({"deviceId":"mac"})", "application/json")->status,
        200);
    ASSERT_EQ(pc_waiting.wait_for(kWokenWithin), std::future_status::ready);
    auto pc = pc_waiting.get();
    EXPECT_EQ(text((*find_member(pc, "commands"))[0], "action"), "pause");
    EXPECT_EQ(text(pc, "outputDeviceId"), "mac");
    // The mac had no heartbeat held when the output moved, since its earlier one was already
    // answered. Its command was therefore queued and is collected here.
    auto mac = parsed(
        c.Post("/api/remote/heartbeat", bearer(token_), beat("mac", "null", false), "application/json"));
    const auto& take = (*find_member(mac, "commands"))[0];
    EXPECT_EQ(text(take, "action"), "take_over");
    // The expected values come from the last report of the pc: three tracks, index 1, position 13
    // and paused. Position 12 or a playing state would mean that the first report had been handed
    // over.
    const auto& value = *find_member(take, "value");
    EXPECT_EQ(find_member(value, "queue")->Size(), 3u);
    EXPECT_EQ(find_member(value, "index")->GetInt(), 1);
    EXPECT_DOUBLE_EQ(find_member(value, "position")->GetDouble(), 13.0);
    EXPECT_FALSE(find_member(value, "isPlaying")->GetBool());

    auto devices = parsed(c.Get("/api/remote/devices", bearer(token_)));
    // Compares both ways: the mac must be marked as output, and every other listed device must not
    // be.
    for (const auto& d : devices.GetArray())
        EXPECT_EQ(find_member(d, "isOutput")->GetBool(), text(d, "id") == "mac");
    EXPECT_EQ(parsed(c.Get("/api/remote/devices", bearer(other_))).Size(), 0u);

    // Leaving: offline at once.
    c.Post("/api/remote/bye", bearer(token_), R"({"deviceId":"pc"})", "application/json");
    // Checked once, without retrying, because the device must already be offline when the goodbye
    // has been answered.
    EXPECT_FALSE(device_online(server_, token_, "pc"));
}

TEST_F(ServerRemote, ACommandForAClientThatWentAwayWaitsForItsNextHeartbeat) {
    const int fd = raw_heartbeat(server_.port(), token_, "via");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(eventually([&] { return device_online(server_, token_, "via"); }));
    // Closes the connection while its heartbeat is still unanswered, as a program that crashes or
    // loses its network would.
    close(fd);
    // Nothing outside the server tells when it has seen the close: it reads the
    // end of the connection within milliseconds, and a command sent before that
    // would go to the dead connection. A second leaves a busy machine room.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto c = server_.client();
    // The command is still accepted with 200 although the client is gone: the account keeps the
    // device, and the command waits in its queue.
    ASSERT_EQ(c.Post("/api/remote/command", bearer(token_), R"({"deviceId":"via","action":"play"})",
                     "application/json")
                  ->status,
              200);
    auto next = parsed(
        c.Post("/api/remote/heartbeat", bearer(token_), beat("via", "null", false), "application/json"));
    ASSERT_EQ(find_member(next, "commands")->Size(), 1u);
    EXPECT_EQ(text((*find_member(next, "commands"))[0], "action"), "play");
}

// Held requests must not use up what the server needs for answering others. The load comes from
// one account and the probe from the other.
TEST_F(ServerRemote, ManyHeldHeartbeatsLeaveOtherRequestsAnswered) {
    std::vector<int> sockets;
    // Raw sockets keep 200 requests open from a single thread, where held() would need a thread
    // for each.
    for (int i = 0; i < 200; ++i)
        sockets.push_back(raw_heartbeat(server_.port(), token_, "d" + std::to_string(i)));
    ASSERT_TRUE(eventually([&] {
        auto list = parsed(server_.client().Get("/api/remote/devices", bearer(token_)));
        int online = 0;
        // The flag adds 0 or 1, so the sum is the number of devices online. With 200 reporting and
        // 64 kept, 136 are expected to drop off the list.
        for (const auto& d : list.GetArray())
            online += find_member(d, "online")->GetBool();
        return online == 64; // an account keeps its 64 most recent devices
    }));
    auto c = server_.client();
    // Sent while the heartbeats are still held; the sockets are closed only after it has been
    // answered.
    EXPECT_EQ(c.Get("/api/playlists", bearer(other_))->status, 200);
    for (int fd : sockets)
        close(fd);
}

// Listens are derived from the reported position and duration. Position 5 of 200 is not a listen
// yet, 31 of 200 is one, and 11 of 20 is one too, so a short track counts well before the position
// that the long one is tried at.
TEST_F(ServerRemote, ListensComeFromHeartbeatsAndFillHistoryAndStats) {
    auto c = server_.client();
    const std::string early =
        R"({"trackId":"t9","title":"Brezza","artist":"Vento","isPlaying":true,"position":5,"duration":200})";
    const std::string later =
        R"({"trackId":"t9","title":"Brezza","artist":"Vento","isPlaying":true,"position":31,"duration":200})";
    const std::string short_track =
        R"({"trackId":"t8","title":"Corta","artist":"Vento","isPlaying":true,"position":11,"duration":20})";
    c.Post("/api/remote/heartbeat", bearer(token_), beat("pc", early, false), "application/json");
    EXPECT_EQ(parsed(c.Get("/api/me/history", bearer(token_))).Size(), 0u);
    c.Post("/api/remote/heartbeat", bearer(token_), beat("pc", later, false), "application/json");
    // The same track at the same position belongs to the play already counted. Counting it again
    // would make the history three entries long instead of two.
    c.Post("/api/remote/heartbeat", bearer(token_), beat("pc", later, false),
           "application/json"); // same start
    c.Post("/api/remote/heartbeat", bearer(token_), beat("pc", short_track, false), "application/json");
    auto history = parsed(c.Get("/api/me/history", bearer(token_)));
    ASSERT_EQ(history.Size(), 2u);
    // The newest listen comes first, so the track reported last is at index 0.
    EXPECT_EQ(text(history[0], "trackId"), "t8");
    EXPECT_EQ(text(history[1], "trackId"), "t9");
    EXPECT_EQ(text(history[1], "title"), "Brezza");
    EXPECT_EQ(text(history[1], "at").size(), 24u); // 2026-12-15T18:00:00.000Z
    auto stats = parsed(c.Get("/api/me/stats", bearer(token_)));
    // Two listens of two tracks, both by the same artist, who therefore leads the list of artists.
    EXPECT_EQ(find_member(stats, "totalListens")->GetInt(), 2);
    EXPECT_EQ(find_member(stats, "distinctTracks")->GetInt(), 2);
    EXPECT_EQ(text((*find_member(stats, "topArtists"))[0], "name"), "Vento");
    EXPECT_EQ(find_member(stats, "recent")->Size(), 2u);
    EXPECT_EQ(parsed(c.Get("/api/me/history", bearer(other_))).Size(), 0u);
    // Clearing the history is checked by reading it again, after the other account's list has been
    // found empty on its own account.
    EXPECT_EQ(c.Delete("/api/me/history", bearer(token_))->status, 200);
    EXPECT_EQ(parsed(c.Get("/api/me/history", bearer(token_))).Size(), 0u);
}

// A held heartbeat must not delay the stop, nor be cut off by it: the waiting client still gets a
// complete answer, with an empty list of commands.
TEST_F(ServerRemote, StoppingAnswersHeldHeartbeatsAndExitsCleanly) {
    auto waiting = held(server_, token_, "ultimo");
    ASSERT_TRUE(eventually([&] { return device_online(server_, token_, "ultimo"); }));
    // Status 0 means that the process ended by itself after SIGTERM; stop() answers -1 when it had
    // to be killed. The fixture's destructor then finds no process left to stop.
    EXPECT_EQ(server_.stop(), 0);
    ASSERT_EQ(waiting.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(find_member(waiting.get(), "commands")->Size(), 0u);
}

} // namespace
} // namespace cadenza::test
