/*
 * Checks the remote-control commands and the update check by calling them by name and comparing
 * both the JSON answer and the requests a local server recorded. The fixture supplies that server,
 * the settings and the sign-in, and each test registers its replies before calling, since a
 * command contacts the server at once. Registering a route again replaces its earlier reply, which
 * lets one test walk through several outcomes. The last test repeats the time-out case against the
 * running program, where the order of output lines matters.
 */
#include "support/server_fixture.hpp"

#include "profile/update.hpp"
#include "support/headless.hpp"
#include "support/wait.hpp"

#include <thread>

namespace cadenza::test {
namespace {

using Remote = NetFixture;

// With the device source active, heartbeat, devices and bye succeed with null, while command and
// set_output fail, each with its own text. The server address is set, so the zero request count
// shows that the mode alone stops the traffic.
TEST_F(Remote, DeviceModeAnswersWithoutTraffic) {
    write_settings("device", server.url());
    EXPECT_EQ(
        ok_of(call("remote_heartbeat", R"({"deviceId":"d","name":"n","platform":"linux","wait":true})")),
        "null");
    EXPECT_EQ(ok_of(call("remote_devices")), "null");
    EXPECT_EQ(ok_of(call("remote_bye", R"({"deviceId":"d"})")), "null");
    EXPECT_EQ(error_of(call("remote_command", R"({"deviceId":"d","action":"play"})")),
              "telecomando disponibile solo con l'account");
    EXPECT_EQ(error_of(call("remote_set_output", R"({"deviceId":"d"})")), "disponibile solo con l'account");
    EXPECT_EQ(server.count(), 0u);
}

TEST_F(Remote, BodiesCarryExactlyTheirMembers) {
    sign_in();
    server.on("POST", "/api/remote/heartbeat", Reply{.body = R"({"commands":[],"outputDeviceId":null})"});
    // Command and output answer null whatever a successful reply holds: a 204 has no body, and the
    // text "ignored" is not JSON, yet neither causes an error.
    server.on("POST", "/api/remote/command", Reply{.status = 204});
    server.on("POST", "/api/remote/output", Reply{.status = 200, .body = "ignored"});
    server.on("GET", "/api/remote/devices", Reply{.body = R"([{"id":"d"}])"});

    EXPECT_EQ(ok_of(call("remote_heartbeat",
                         R"({"deviceId":"d","name":"Stanza","platform":"linux","state":null,"wait":false})")),
              R"({"commands":[],"outputDeviceId":null})");
    EXPECT_EQ(
        ok_of(call("remote_heartbeat",
                   R"({"deviceId":"d","name":"S","platform":"linux","state":{"title":"x"},"wait":true})")),
        R"({"commands":[],"outputDeviceId":null})");
    EXPECT_EQ(ok_of(call("remote_command", R"({"deviceId":"e","action":"pause"})")), "null");
    EXPECT_EQ(ok_of(call("remote_command", R"({"deviceId":"e","action":"seek","value":12.5})")), "null");
    EXPECT_EQ(ok_of(call("remote_set_output", R"({"deviceId":"e"})")), "null");
    EXPECT_EQ(ok_of(call("remote_devices")), R"([{"id":"d"}])");

    // Requests are recorded in call order, so index 2 is the pause command and index 5 the device
    // list.
    auto rs = server.requests();
    ASSERT_EQ(rs.size(), 6u);
    EXPECT_EQ(rs[0].body, R"({"deviceId":"d","name":"Stanza","platform":"linux","state":null,"wait":false})");
    EXPECT_EQ(rs[1].body,
              R"({"deviceId":"d","name":"S","platform":"linux","state":{"title":"x"},"wait":true})");
    // A value left out of the arguments is still sent, as an explicit null; the seek that follows
    // sends its 12.5 unchanged.
    EXPECT_EQ(rs[2].body, R"({"deviceId":"e","action":"pause","value":null})");
    EXPECT_EQ(rs[3].body, R"({"deviceId":"e","action":"seek","value":12.5})");
    EXPECT_EQ(rs[4].body, R"({"deviceId":"e"})");
    EXPECT_EQ(rs[5].method, "GET");
    EXPECT_TRUE(rs[5].body.empty());
    for (const auto& r : rs)
        EXPECT_EQ(r.header("Authorization"), "Bearer tok");
}

// The same 402 reads differently by command: heartbeat and devices pass on the status line, while
// command and set_output turn it into max_required, a fixed word. Bye reports success even when
// the server fails.
TEST_F(Remote, StatusMappingDiffersBetweenReadersAndCommands) {
    sign_in();
    server.on("POST", "/api/remote/heartbeat", Reply{.status = 402});
    server.on("GET", "/api/remote/devices", Reply{.status = 402});
    server.on("POST", "/api/remote/command", Reply{.status = 402});
    server.on("POST", "/api/remote/output", Reply{.status = 402});
    server.on("POST", "/api/remote/bye", Reply{.status = 500});
    const char* hb = R"({"deviceId":"d","name":"n","platform":"linux","wait":true})";
    EXPECT_EQ(error_of(call("remote_heartbeat", hb)), "errore server: 402 Payment Required");
    EXPECT_EQ(error_of(call("remote_devices")), "errore server: 402 Payment Required");
    EXPECT_EQ(error_of(call("remote_command", R"({"deviceId":"e","action":"x"})")), "max_required");
    EXPECT_EQ(error_of(call("remote_set_output", R"({"deviceId":"e"})")), "max_required");
    EXPECT_EQ(ok_of(call("remote_bye", R"({"deviceId":"d"})")), "null");

    // A 204 counts as success but has an empty body, and heartbeat needs JSON, so the failure
    // moves from the status to the parsing step.
    server.on("POST", "/api/remote/heartbeat", Reply{.status = 204});
    EXPECT_TRUE(error_of(call("remote_heartbeat", hb)).starts_with("risposta del server non valida: "));

    // Nothing is expected to listen on port 1, so this covers bye when no connection can be made
    // at all.
    sign_in("http://127.0.0.1:1");
    EXPECT_EQ(ok_of(call("remote_bye", R"({"deviceId":"d"})")), "null");
}

TEST_F(Remote, HeartbeatHeldPastTheTimeOutIsANetworkError) {
    sign_in();
    // The limit is cut to 400 ms against a reply held for 30 s, so the call must give up long
    // before the server answers. Only the start of the error text is compared, as the rest comes
    // from the network layer.
    t.app->config.heartbeat_timeout = std::chrono::milliseconds(400);
    server.on("POST", "/api/remote/heartbeat", Reply{.body = "{}", .delay = std::chrono::seconds(30)});
    auto r = call("remote_heartbeat", R"({"deviceId":"d","name":"n","platform":"linux","wait":true})");
    EXPECT_TRUE(error_of(r).starts_with("errore di rete: ")) << error_of(r);
}

TEST(Update, PiuRecenteComparesNumericPieces) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    // Pieces compare as numbers, so 1.10.0 beats 1.9.3 because 10 is above 9. A missing piece
    // equals zero: 1.2 and 1.2.0 tie both ways. An empty piece is skipped and not read as zero,
    // which is why 1..2 beats 1.1. The 2 in v2.0.0 does not count because of its letter, nor does
    // 4294967296, one past the largest unsigned 32-bit value.
    const Case cases[] = {
        {"1.10.0", "1.9.3", true}, {"1.9.3", "1.10.0", false},      {"1.2", "1.2.0", false},
        {"1.2.0", "1.2", false},   {"1.2.0-beta.2", "1.2.0", true}, {"v2.0.0", "1.0.0", false},
        {"", "0.0.1", false},      {"4294967296.1", "1.0", false},  {"3.5.1+build.7", "3.5.1", true},
        {"1..2", "1.1", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(piu_recente(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST_F(Remote, CheckUpdateReadsStringMembersOnlyAndSendsNoToken) {
    sign_in();
    server.on("GET", "/api/releases/cadenza/latest",
              Reply{.body = R"({"version":"99.0.0","url":"https://dl","notes":5,"other":1})"});
    // The number in notes becomes an empty string and the unknown member is dropped. The current
    // version is spelled out here and below, so these texts have to follow the program's version.
    EXPECT_EQ(
        ok_of(call("check_update")),
        R"({"current":"3.5.1","latest":"99.0.0","url":"https://dl","notes":"","updateAvailable":true})");
    EXPECT_FALSE(server.requests().at(0).has_header("Authorization"));

    // A version that is not a string is no error: it reads as empty, and an empty version is never
    // newer. Only a failed status or a body that is not JSON makes the command fail.
    server.on("GET", "/api/releases/cadenza/latest", Reply{.body = R"({"version":4})"});
    EXPECT_EQ(ok_of(call("check_update")),
              R"({"current":"3.5.1","latest":"","url":"","notes":"","updateAvailable":false})");
    server.on("GET", "/api/releases/cadenza/latest", Reply{.status = 402});
    EXPECT_EQ(error_of(call("check_update")), "errore server: 402 Payment Required");
    server.on("GET", "/api/releases/cadenza/latest", Reply{.body = "<html>"});
    EXPECT_TRUE(error_of(call("check_update")).starts_with("risposta del server non valida: "));
}

} // namespace
} // namespace cadenza::test

namespace cadenza::test {
namespace {

// The real program: a heartbeat the server holds past its time-out fails with a
// network error, and other commands are answered while it waits.
TEST(RemoteEndToEnd, HeldHeartbeatTimesOutWithoutBlockingOtherCommands) {
    TempAppDirs dirs;
    TestServer music;
    music.on("POST", "/api/remote/heartbeat", Reply{.body = "{}", .delay = std::chrono::seconds(30)});
    write_file(dirs.data_dir() / "settings.json",
               R"({"active_source":"profile","server_url":")" + music.url() + R"(","auth_token":"E2E"})");
    Headless app({{"XDG_DATA_HOME", (dirs.root.path() / "data").string()},
                  {"XDG_CACHE_HOME", (dirs.root.path() / "cache").string()},
                  {"CADENZA_HEARTBEAT_TIMEOUT_MS", "1500"}});
    // Sent as a raw line because app.call would wait for the reply, and the point is to issue
    // another command meanwhile. The string id comes back unchanged and identifies the late
    // answer.
    app.send_line(
        R"({"id":"hb","cmd":"remote_heartbeat","args":{"deviceId":"d","name":"n","platform":"linux","wait":true}})");
    // The heartbeat must have reached the server first; otherwise the next command could be
    // answered before anything was being held, and the test would prove nothing.
    wait_until([&] { return music.count() > 0; });
    ASSERT_EQ(music.count(), 1u);
    EXPECT_EQ(to_json_text(app.call("get_active_source")["ok"]), R"("profile")");
    // The next line must be the heartbeat's error, which means the other command's answer came out
    // ahead of it.
    auto line = app.read_line();
    ASSERT_TRUE(line);
    auto reply = parse_or_die(*line);
    EXPECT_EQ(to_json_text(reply["id"]), R"("hb")");
    ASSERT_TRUE(reply.HasMember("error")) << *line;
    EXPECT_TRUE(as_view(reply["error"]).starts_with("errore di rete: ")) << *line;
    app.close_input();
    EXPECT_EQ(app.wait(), 0);
}

} // namespace
} // namespace cadenza::test
