/*
 * Checks the account commands (statistics, plan, storage, favorites, history) in device mode, in
 * profile mode without a token, and signed in. Readers hand on whatever JSON the server sends;
 * writers answer true once the server accepted the request and false when there was no profile to
 * write to. Each test sets mode and token first, because these two decide whether a request is
 * sent at all.
 */
#include "support/server_fixture.hpp"

namespace cadenza::test {
namespace {

using Account = NetFixture;

TEST_F(Account, DeviceModeAnswersItsValuesWithoutTraffic) {
    write_settings("device", server.url());
    // A token is present on purpose, so it is the device setting alone that keeps the commands
    // from sending.
    t.credentials.set_token("tok");
    for (const char* c :
         {"get_stats", "get_plan", "get_storage_usage", "get_favorites", "get_listen_history"})
        EXPECT_EQ(ok_of(call(c)), "null") << c;
    EXPECT_EQ(ok_of(call("set_favorite", R"({"trackId":"a","on":true})")), "false");
    EXPECT_EQ(ok_of(call("clear_listen_history")), "false");
    EXPECT_EQ(server.count(), 0u);
}

TEST_F(Account, ProfileWithoutTokenSplitsByHowTheCommandReadsTheSettings) {
    write_settings("profile", server.url());
    for (const char* c : {"get_stats", "get_plan", "get_storage_usage"})
        EXPECT_EQ(error_of(call(c)), "non hai effettuato l'accesso al profilo") << c;
    // Unlike the three commands above, these treat a missing token as having no profile and give
    // the device mode answers instead of an error.
    EXPECT_EQ(ok_of(call("get_favorites")), "null");
    EXPECT_EQ(ok_of(call("set_favorite", R"({"trackId":"a","on":true})")), "false");
    EXPECT_EQ(server.count(), 0u);
}

TEST_F(Account, ReadersPassTheReplyThroughAndMap402PerCommand) {
    sign_in();
    // The flag records which error a 402 gives: the special code, or the ordinary status text.
    struct Case {
        const char* cmd;
        const char* path;
        bool max_required_on_402;
    };
    const Case cases[] = {
        {"get_stats", "/api/me/stats", true},
        {"get_plan", "/api/me/plan", false},
        {"get_storage_usage", "/api/library/usage", false},
        {"get_favorites", "/api/me/favorites", false},
        {"get_listen_history", "/api/me/history", true},
    };
    for (const auto& c : cases) {
        // The odd spacing shows that the reply is parsed and written again in compact form, while
        // its shape is not checked.
        server.on("GET", c.path, Reply{.status = 200, .body = R"({ "any" : ["shape", 1.5] })"});
        EXPECT_EQ(ok_of(call(c.cmd)), R"({"any":["shape",1.5]})") << c.cmd;
        auto r = server.requests().back();
        EXPECT_EQ(r.header("Authorization"), "Bearer tok");
        EXPECT_TRUE(r.body.empty());

        server.on("GET", c.path, Reply{.status = 402});
        EXPECT_EQ(error_of(call(c.cmd)),
                  c.max_required_on_402 ? "max_required" : "errore server: 402 Payment Required")
            << c.cmd;
        // An empty body with status 200 is an error, not null.
        server.on("GET", c.path, Reply{.status = 200, .body = ""});
        EXPECT_TRUE(error_of(call(c.cmd)).starts_with("risposta del server non valida: ")) << c.cmd;
        server.on("GET", c.path, Reply{.status = 401});
        EXPECT_EQ(error_of(call(c.cmd)), "errore server: 401 Unauthorized") << c.cmd;
    }
    EXPECT_EQ(ok_of(call("get_active_source")), R"("profile")"); // a revoked token signs nobody out
}

TEST_F(Account, WritersSendBodilessRequestsAndIgnoreTheReply) {
    sign_in();
    server.on("PUT", "/api/me/favorites/a b/c.mp3", Reply{.status = 204});
    // A 200 with a body that is not JSON must still give true, since writers look at the status
    // only.
    server.on("DELETE", "/api/me/favorites/a b/c.mp3", Reply{.status = 200, .body = "not json"});
    server.on("DELETE", "/api/me/history", Reply{.status = 204});
    EXPECT_EQ(ok_of(call("set_favorite", R"({"trackId":"a b/c.mp3","on":true})")), "true");
    EXPECT_EQ(ok_of(call("set_favorite", R"({"trackId":"a b/c.mp3","on":false})")), "true");
    EXPECT_EQ(ok_of(call("clear_listen_history")), "true");
    auto rs = server.requests();
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_EQ(rs[0].method, "PUT");
    EXPECT_EQ(rs[1].method, "DELETE");
    EXPECT_EQ(rs[0].target, "/api/me/favorites/a%20b/c.mp3");
    // Switching a favorite on or off uses one path; the method alone tells them apart.
    EXPECT_EQ(rs[1].target, rs[0].target);

    server.on("PUT", "/api/me/favorites/x", Reply{.status = 402});
    EXPECT_EQ(error_of(call("set_favorite", R"({"trackId":"x","on":true})")), "max_required");
    server.on("DELETE", "/api/me/history", Reply{.status = 500});
    EXPECT_EQ(error_of(call("clear_listen_history")), "errore server: 500 Internal Server Error");
}

} // namespace
} // namespace cadenza::test
