/*
 * Checks signing in and out, by password and by the start-and-poll exchange, through the stored
 * state each step leaves behind. The fixture's server plays the remote side, while the tests read
 * back the active source, address and user name through commands and the token from the credential
 * store. A successful sign-in has to change source, name and token together, and a failed one must
 * leave the source on device. The final test runs the same exchange in the real program with two
 * separate servers.
 */
#include "support/server_fixture.hpp"

#include "support/headless.hpp"

namespace cadenza::test {
namespace {

using Session = NetFixture;

// The defaults differ in kind: an unset address is an empty string, while an absent user name is
// null.
TEST_F(Session, FreshInstallIsDeviceModeSignedOut) {
    EXPECT_EQ(ok_of(call("get_active_source")), R"("device")");
    EXPECT_EQ(ok_of(call("get_server_url")), R"("")");
    EXPECT_EQ(ok_of(call("get_profile_username")), "null");
}

TEST_F(Session, LoginPostsCredentialsAndStoresTokenInTheCredentialStore) {
    server.on("POST", "/api/auth/login", Reply{.status = 200, .body = R"({"token":"T1","extra":5})"});
    // The address is set first because login posts to whatever address is stored.
    ASSERT_EQ(ok_of(call("set_server_url", R"({"url":")" + server.url() + R"("})")), "null");
    ASSERT_EQ(ok_of(call("profile_login", R"({"username":"anna","password":"p \"w"})")), "null");

    auto r = server.requests().at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/auth/login");
    // The quote inside the password is escaped again on the way out, so the server receives the
    // same JSON string the caller passed in.
    EXPECT_EQ(r.body, R"({"username":"anna","password":"p \"w"})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_FALSE(r.has_header("Authorization"));

    EXPECT_EQ(ok_of(call("get_active_source")), R"("profile")");
    EXPECT_EQ(ok_of(call("get_profile_username")), R"("anna")");
    EXPECT_EQ(t.credentials.token(), "T1");
    // The whole settings file is searched, so the token may not appear there under any member.
    EXPECT_EQ(settings_text().find("T1"), std::string::npos);

    // Signing out clears the token and name and returns to device, but the server address stays
    // for the next sign-in.
    ASSERT_EQ(ok_of(call("profile_logout")), "null");
    EXPECT_EQ(ok_of(call("get_active_source")), R"("device")");
    EXPECT_EQ(ok_of(call("get_profile_username")), "null");
    EXPECT_EQ(ok_of(call("get_server_url")), "\"" + server.url() + "\"");
    EXPECT_EQ(t.credentials.token(), std::nullopt);
}

TEST_F(Session, FailedLoginsLeaveTheStoredStateAlone) {
    struct Case {
        int status;
        const char* body;
        const char* error;
    };
    // A status other than 200 gives one shared text, and the 401 row shows that the status is
    // judged before the body, since its token is ignored. With 200 the body decides: a missing
    // token, a token of the wrong type and an empty body each get their own message. The last ends
    // in RapidJSON's own parse error.
    const Case cases[] = {
        {401, R"({"token":"x"})", "credenziali non valide o server non raggiungibile"},
        {402, "", "credenziali non valide o server non raggiungibile"},
        {500, "", "credenziali non valide o server non raggiungibile"},
        {200, R"({"tok":"x"})", "risposta del server non valida: missing field `token`"},
        {200, R"({"token":7})", "risposta del server non valida: invalid type for `token`"},
        {200, "", "risposta del server non valida: The document is empty."},
    };
    write_settings("device", server.url());
    // Taken after the address is written and compared after all the attempts, so a change made by
    // any one of them would show.
    const std::string before = settings_text();
    for (const auto& c : cases) {
        server.on("POST", "/api/auth/login", Reply{.status = c.status, .body = c.body});
        EXPECT_TRUE(
            error_of(call("profile_login", R"({"username":"u","password":"p"})")).starts_with(c.error))
            << c.status << " " << c.body;
    }
    EXPECT_EQ(settings_text(), before);
    EXPECT_EQ(t.credentials.token(), std::nullopt);
}

TEST_F(Session, LoginNeedsAServerAndKeepsTheStoredAddressAsIs) {
    // An address of nothing but blanks counts as no server, and the command stops before sending
    // anything.
    write_settings("device", "  \t ");
    EXPECT_EQ(error_of(call("profile_login", R"({"username":"u","password":"p"})")),
              "nessun server configurato");
    EXPECT_EQ(server.count(), 0u);

    // The path is appended to the stored address as it stands: an address ending in a slash gives
    // //api/auth/login. The reply is registered under that doubled path, so login would fail if
    // the slash were trimmed.
    server.on("POST", "//api/auth/login", Reply{.status = 200, .body = R"({"token":"T"})"});
    ASSERT_EQ(ok_of(call("set_server_url", R"({"url":")" + server.url() + R"(/"})")), "null");
    ASSERT_EQ(ok_of(call("profile_login", R"({"username":"u","password":"p"})")), "null");
    EXPECT_EQ(server.requests().at(0).target, "//api/auth/login");

    // Text that is no address at all is not caught as a missing server; it surfaces as a network
    // error.
    write_settings("device", "not a url");
    EXPECT_TRUE(error_of(call("profile_login", R"({"username":"u","password":"p"})"))
                    .starts_with("errore di rete: "));
}

TEST_F(Session, LoginFailsWhenTheCredentialStoreRefusesTheToken) {
    server.on("POST", "/api/auth/login", Reply{.status = 200, .body = R"({"token":"T"})"});
    write_settings("device", server.url());
    // The server accepts the login, but the token cannot be kept. The command must then fail and
    // leave the source on device, or the program would be in profile mode without a token.
    t.credentials.refuse_writes(true);
    EXPECT_TRUE(error_of(call("profile_login", R"({"username":"u","password":"p"})"))
                    .starts_with("impossibile conservare le credenziali"));
    EXPECT_EQ(ok_of(call("get_active_source")), R"("device")");
}

TEST_F(Session, SsoStartAnswersCodeAndVerifyUrl) {
    // Only code and verifyUrl are passed on; the extra member x is dropped.
    server.on("POST", "/api/app-auth/start",
              Reply{.status = 200, .body = R"({"code":"C","verifyUrl":"https://id/v?c=C","x":1})"});
    EXPECT_EQ(ok_of(call("sso_start")), R"({"code":"C","verifyUrl":"https://id/v?c=C"})");
    auto r = server.requests().at(0);
    EXPECT_TRUE(r.body.empty());
    EXPECT_FALSE(r.has_header("Authorization"));

    // A failed status and an incomplete body use different wording, and a missing verifyUrl is
    // named in the message.
    server.on("POST", "/api/app-auth/start", Reply{.status = 503});
    EXPECT_EQ(error_of(call("sso_start")), "avvio accesso fallito: 503 Service Unavailable");
    server.on("POST", "/api/app-auth/start", Reply{.status = 200, .body = R"({"code":"C"})"});
    EXPECT_EQ(error_of(call("sso_start")), "risposta non valida: missing field `verifyUrl`");
}

TEST_F(Session, SsoPollPendingExpiredAndRefused) {
    // Pending is a successful answer with a null name. It leaves no settings file behind, so
    // polling repeatedly before approval stores nothing there.
    server.on("POST", "/api/app-auth/poll", Reply{.status = 200, .body = R"({"status":"pending"})"});
    EXPECT_EQ(ok_of(call("sso_poll", R"({"code":"C"})")), R"({"status":"pending","username":null})");
    EXPECT_EQ(server.requests().at(0).body, R"({"code":"C"})");
    EXPECT_FALSE(std::filesystem::exists(dirs.data_dir() / "settings.json"));

    // Approval without a token is an error, because there would be nothing to sign in with. After
    // this and the other failures below, the source is still device.
    server.on("POST", "/api/app-auth/poll", Reply{.status = 200, .body = R"({"status":"approved"})"});
    EXPECT_EQ(error_of(call("sso_poll", R"({"code":"C"})")), "token mancante nella risposta");
    server.on("POST", "/api/app-auth/poll", Reply{.status = 404});
    EXPECT_EQ(error_of(call("sso_poll", R"({"code":"C"})")), "verifica accesso fallita: 404 Not Found");
    server.on("POST", "/api/app-auth/poll", Reply{.status = 200, .body = "<html>"});
    EXPECT_TRUE(error_of(call("sso_poll", R"({"code":"C"})")).starts_with("risposta non valida: "));
    EXPECT_EQ(ok_of(call("get_active_source")), R"("device")");
}

TEST_F(Session, SsoPollApprovedSignsInWithTheLookedUpName) {
    struct Case {
        const char* stored_url;
        int verify_status;
        const char* verify_body;
        const char* username;
        const char* expected_url;
    };
    // A blank stored address is replaced by the default, while a real one is kept. The name lookup
    // may fail by status, by type or by parsing, and sign-in still succeeds with an empty name.
    // The lookup reaches the test server even when mine.example is stored, so it does not follow
    // the stored address.
    const Case cases[] = {
        {"", 200, R"({"account":{"username":"bea"}})", "bea", "https://default.example"},
        {"  ", 200, R"({"account":{"username":3}})", "", "https://default.example"},
        {"https://mine.example", 401, "", "", "https://mine.example"},
        {"https://mine.example", 200, "nope", "", "https://mine.example"},
    };
    server.on("POST", "/api/app-auth/poll",
              Reply{.status = 200, .body = R"({"status":"approved","token":"TK"})"});
    for (const auto& c : cases) {
        // Goes back to device before each case, so the switch to profile is tested every time.
        write_settings("device", c.stored_url);
        server.on("GET", "/api/auth/verify", Reply{.status = c.verify_status, .body = c.verify_body});
        // A name that could not be found is an empty string here, unlike the null of a pending
        // answer.
        EXPECT_EQ(ok_of(call("sso_poll", R"({"code":"C"})")),
                  std::string(R"({"status":"approved","username":")") + c.username + "\"}");
        EXPECT_EQ(ok_of(call("get_server_url")), std::string("\"") + c.expected_url + "\"");
        EXPECT_EQ(ok_of(call("get_active_source")), R"("profile")");
        EXPECT_EQ(ok_of(call("get_profile_username")), std::string("\"") + c.username + "\"");
        EXPECT_EQ(t.credentials.token(), "TK");
    }
    // The lookup comes after the poll, so it is the last request recorded, and it already uses the
    // token just received.
    auto verify = server.requests().back();
    EXPECT_EQ(verify.method, "GET");
    EXPECT_EQ(verify.header("Authorization"), "Bearer TK");
}

// The real program over its headless bridge: one-click sign-in against loopback
// identity and music servers, then an authenticated call and sign-out.
TEST(SessionEndToEnd, OneClickSignInThroughTheHeadlessBridge) {
    TempAppDirs dirs;
    // The routes are split between the two servers, so a request sent to the wrong one would find
    // no reply registered for it.
    TestServer identity, music;
    identity.on("POST", "/api/app-auth/start", Reply{.body = R"({"code":"K","verifyUrl":"https://id/v"})"});
    identity.on("POST", "/api/app-auth/poll", Reply{.body = R"({"status":"approved","token":"E2E"})"});
    identity.on("GET", "/api/auth/verify", Reply{.body = R"({"account":{"username":"carla"}})"});
    music.on("GET", "/api/me/plan", Reply{.body = R"({"max":true})"});

    // The data folder starts empty, so no address is stored and sign-in has to fall back to the
    // default given here.
    Headless app({{"CADENZA_IDENTITY_URL", identity.url()},
                  {"CADENZA_DEFAULT_SERVER_URL", music.url()},
                  {"XDG_DATA_HOME", (dirs.root.path() / "data").string()},
                  {"XDG_CACHE_HOME", (dirs.root.path() / "cache").string()}});
    auto start = app.call("sso_start");
    ASSERT_TRUE(start.HasMember("ok")) << to_json_text(start);
    EXPECT_EQ(to_json_text(start["ok"]), R"({"code":"K","verifyUrl":"https://id/v"})");
    auto poll = app.call("sso_poll", R"({"code":"K"})");
    EXPECT_EQ(to_json_text(poll["ok"]), R"({"status":"approved","username":"carla"})");
    EXPECT_EQ(to_json_text(app.call("get_active_source")["ok"]), R"("profile")");
    EXPECT_EQ(to_json_text(app.call("get_server_url")["ok"]), "\"" + music.url() + "\"");
    EXPECT_EQ(to_json_text(app.call("get_plan")["ok"]), R"({"max":true})");
    // The plan request is the first one the music server sees, so sign-in itself did not touch it.
    EXPECT_EQ(music.requests().at(0).header("Authorization"), "Bearer E2E");
    EXPECT_EQ(to_json_text(app.call("profile_logout")["ok"]), "null");
    EXPECT_EQ(to_json_text(app.call("get_active_source")["ok"]), R"("device")");
    app.close_input();
    EXPECT_EQ(app.wait(), 0);
}

} // namespace
} // namespace cadenza::test
