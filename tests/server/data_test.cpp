// The store's limits as the server keeps them: statistics over a long history,
// stored texts and history answers bounded, queued commands bounded by size,
// devices kept per account, sign-ins that leave other requests answered, the
// one-click link that cannot take the token, and the sign-ins an administrator
// lists and revokes.

#include "base/json.hpp"
#include "running_server.hpp"
#include "server/accounts.hpp"
#include "server/data/accounts.hpp"
#include "server/data/codes.hpp"
#include "server/data/listens.hpp"
#include "server/data/store.hpp"
#include "server/relay.hpp"
#include "support/wait.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace cadenza::test {
namespace {

using Clock = std::chrono::steady_clock;

JsonDoc parsed(const httplib::Result& res) {
    EXPECT_TRUE(res);
    auto doc = parse_json(res ? res->body : "null");
    EXPECT_TRUE(doc) << (res ? res->body.substr(0, 200) : "");
    return doc ? std::move(*doc) : JsonDoc();
}

std::string text(const JsonValue& v, const char* key) {
    const auto* m = find_member(v, key);
    return m && m->IsString() ? std::string(as_view(*m)) : std::string("<none>");
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The server's store, opened beside the running server (the write-ahead log
// lets both use it).
server::StorePtr store_of(const RunningServer& server) {
    auto store = server::open_store(server.data());
    EXPECT_TRUE(store) << (store ? "" : store.error().display());
    return store ? std::move(*store) : nullptr;
}

int64_t user_id(server::Store& store, const std::string& name) {
    auto row = server::account_row_by_name(store, name);
    EXPECT_TRUE(row && *row);
    return row && *row ? (*row)->account.id : 0;
}

// Writes listens straight into the server's database file, as an older server
// would have: nothing of the store's own opening (its migrations) runs here.
void insert_listens(const RunningServer& server, const std::vector<server::NewListen>& listens) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((server.data() / "cadenza.db").string().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10'000);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO listens(user_id, track_id, at, item) VALUES(?, ?, ?, ?)",
                                 -1, &s, nullptr),
              SQLITE_OK);
    for (const auto& l : listens) {
        sqlite3_reset(s);
        sqlite3_bind_int64(s, 1, l.user_id);
        sqlite3_bind_text(s, 2, l.track_id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 3, l.at);
        sqlite3_bind_text(s, 4, l.item.c_str(), -1, SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
    }
    sqlite3_finalize(s);
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// The id of the account, read from the database file.
int64_t raw_user_id(const RunningServer& server, const std::string& name) {
    sqlite3* db = nullptr;
    int64_t id = 0;
    if (sqlite3_open((server.data() / "cadenza.db").string().c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, "SELECT id FROM users WHERE name = ?", -1, &s, nullptr);
        sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(s) == SQLITE_ROW) id = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return id;
}

int64_t resident_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    return -1;
}

class TwoAccounts : public testing::Test {
  protected:
    void SetUp() override {
        server_.add_user("gino", "pw-gino");
        server_.add_user("lia", "pw-lia");
        gino_ = server_.login("gino", "pw-gino");
        lia_ = server_.login("lia", "pw-lia");
        ASSERT_FALSE(gino_.empty());
        ASSERT_FALSE(lia_.empty());
    }

    // Runs `slow` on another thread and, until it ends, times lia's requests:
    // the slowest one.
    template <class F> double others_wait_during(F slow) {
        auto running = std::async(std::launch::async, slow);
        auto c = server_.client();
        double worst = 0;
        while (running.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            const auto start = Clock::now();
            auto res = c.Get("/api/playlists", bearer(lia_));
            EXPECT_TRUE(res && res->status == 200);
            worst = std::max(worst, ms_since(start));
        }
        running.get();
        return worst;
    }

    RunningServer server_;
    std::string gino_, lia_;
};

using ServerStats = TwoAccounts;

TEST_F(ServerStats, AHundredThousandListensAnswerQuicklyAndHoldNoOneElse) {
    constexpr int kListens = 100'000, kTracks = 20'000;
    {
        const auto id = raw_user_id(server_, "gino");
        std::vector<server::NewListen> listens;
        for (int j = 0; j < kListens; ++j) {
            const int track = j < 1000 ? 0 : j % kTracks;
            const auto t = std::to_string(track);
            listens.push_back({id, "t" + t, int64_t(1'700'000'000'000) + j,
                               R"({"trackId":"t)" + t + R"(","title":"Titolo )" + t +
                                   R"(","artist":"Artista )" + std::to_string(track % 250) +
                                   R"(","cover":null,"durationSecs":200})"});
        }
        insert_listens(server_, listens);
    }
    auto c = server_.client();
    c.set_read_timeout(20, 0);
    double took = 0;
    int status = 0;
    std::string body;
    const double worst = others_wait_during([&] {
        const auto start = Clock::now();
        auto res = c.Get("/api/me/stats", bearer(gino_));
        took = ms_since(start);
        if (res) {
            status = res->status;
            body = res->body;
        }
    });
    ASSERT_EQ(status, 200);
    auto doc = parse_json(body);
    ASSERT_TRUE(doc);
    auto& stats = *doc;
    EXPECT_EQ(find_member(stats, "totalListens")->GetInt(), kListens);
    EXPECT_EQ(find_member(stats, "distinctTracks")->GetInt(), kTracks);
    const auto& top = *find_member(stats, "topTracks");
    ASSERT_EQ(top.Size(), 12u);
    EXPECT_EQ(text(top[0], "id"), "t0");
    EXPECT_EQ(find_member(top[0], "plays")->GetInt(), 1004); // 1000 first, then one in 20,000
    EXPECT_EQ(text(top[0], "title"), "Titolo 0");
    EXPECT_EQ(text((*find_member(stats, "topArtists"))[0], "name"), "Artista 0");
    EXPECT_EQ(text((*find_member(stats, "recent"))[0], "id"), "t19999");
    // Linear work takes a tenth of a second here, the quadratic seconds.
    EXPECT_LT(took, 1500) << "stats took " << took << " ms";
    EXPECT_LT(worst, 1500) << "another account waited " << worst << " ms";
    std::printf("stats over %d listens: %.0f ms; another account waited at most %.0f ms\n", kListens, took,
                worst);
}

using ServerSignInLoad = TwoAccounts;

TEST_F(ServerSignInLoad, ManyCorrectSignInsLeaveOtherRequestsAnswered) {
    std::atomic<int> signed_in{0}, busy{0};
    const double worst = others_wait_during([&] {
        std::vector<std::future<void>> all;
        for (int i = 0; i < 40; ++i)
            all.push_back(std::async(std::launch::async, [&] {
                auto res = server_.client().Post(
                    "/api/auth/login", R"({"username":"gino","password":"pw-gino"})", "application/json");
                if (res && res->status == 200) ++signed_in;
                if (res && res->status == 429) {
                    ++busy;
                    EXPECT_NE(text(parsed(res), "error"), "<none>");
                }
            }));
        for (auto& f : all)
            f.get();
    });
    EXPECT_EQ(signed_in + busy, 40);
    EXPECT_GE(signed_in, 1);
    EXPECT_LT(worst, 1500) << "another account waited " << worst << " ms";
    std::printf("40 sign-ins: %d signed in, %d told to retry; another account waited at most %.0f ms\n",
                signed_in.load(), busy.load(), worst);
}

TEST(ServerSignIn, ABurstOfWrongPasswordsCannotPassTheLimit) {
    RunningServer server;
    server.add_user("remo", "giusta");
    std::vector<std::future<int>> all;
    for (int i = 0; i < 24; ++i)
        all.push_back(std::async(std::launch::async, [&] {
            auto res = server.client().Post("/api/auth/login", R"({"username":"remo","password":"no"})",
                                            "application/json");
            return res ? res->status : 0;
        }));
    int wrong = 0;
    for (auto& f : all) {
        const int status = f.get();
        EXPECT_TRUE(status == 401 || status == 429) << status;
        wrong += status == 401;
    }
    EXPECT_LE(wrong, 10);
}

TEST(ServerSignIn, TheThrottleCountsAddressesAndAccountsApart) {
    using server::address_key;
    EXPECT_EQ(address_key("192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(address_key("::ffff:192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(address_key("2001:db8:1:2:aaaa::1"), address_key("2001:db8:1:2:bbbb::9"));
    EXPECT_NE(address_key("2001:db8:1:2::1"), address_key("2001:db8:1:3::1"));

    server::SignInThrottle throttle;
    const int64_t now = 1'000'000;
    for (std::size_t i = 0; i < server::kFailuresPerMinute; ++i)
        EXPECT_TRUE(server::begin_sign_in(throttle, "10.0.0.1", "anna", now));
    EXPECT_FALSE(server::begin_sign_in(throttle, "10.0.0.1", "anna", now));
    // The same address (a reverse proxy) still signs other users in.
    EXPECT_TRUE(server::begin_sign_in(throttle, "10.0.0.1", "bruno", now));
    server::sign_in_succeeded(throttle, "10.0.0.1", "bruno");
    // A minute later the attempts no longer count.
    EXPECT_TRUE(server::begin_sign_in(throttle, "10.0.0.1", "anna", now + 61'000));
    // Many addresses guessing one account's password are stopped too.
    int allowed = 0;
    for (int i = 0; i < 100; ++i)
        allowed += server::begin_sign_in(throttle, "10.1.0." + std::to_string(i), "carla", now);
    EXPECT_EQ(allowed, static_cast<int>(server::kFailuresPerAccount));
}

std::string approval_of(const std::string& verify_url) {
    const auto at = verify_url.find("code=");
    return at == std::string::npos ? std::string() : verify_url.substr(at + 5);
}

TEST(ServerOneClick, TheApprovalLinkCannotTakeTheToken) {
    RunningServer server;
    server.add_user("dora", "pw-dora");
    auto c = server.client();
    auto start = parsed(c.Post("/api/app-auth/start", "", "application/json"));
    const auto code = text(start, "code");
    const auto link = approval_of(text(start, "verifyUrl"));
    ASSERT_FALSE(link.empty());
    EXPECT_NE(link, code);
    auto poll = [&](const std::string& k) {
        return parsed(c.Post("/api/app-auth/poll", R"({"code":")" + k + R"("})", "application/json"));
    };
    EXPECT_EQ(c.Get("/approve?code=" + link)->status, 200);
    ASSERT_EQ(
        c.Post("/approve", "username=dora&password=pw-dora&code=" + link, "application/x-www-form-urlencoded")
            ->status,
        200);
    auto stolen = poll(link);
    EXPECT_EQ(text(stolen, "status"), "expired");
    EXPECT_EQ(find_member(stolen, "token"), nullptr);
    auto mine = poll(code);
    EXPECT_EQ(text(mine, "status"), "approved");
    EXPECT_EQ(c.Get("/api/auth/verify", bearer(text(mine, "token")))->status, 200);
}

TEST(ServerOneClick, OfTwoApprovalsAtOnceOnlyTheFirstIsToldItWorked) {
    RunningServer server;
    server.add_user("ugo", "pw-ugo");
    server.add_user("vera", "pw-vera");
    for (int round = 0; round < 3; ++round) {
        auto start = parsed(server.client().Post("/api/app-auth/start", "", "application/json"));
        const auto link = approval_of(text(start, "verifyUrl"));
        auto approve = [&](const std::string& who) {
            return std::async(std::launch::async, [&server, link, who] {
                auto res = server.client().Post("/approve",
                                                "username=" + who + "&password=pw-" + who + "&code=" + link,
                                                "application/x-www-form-urlencoded");
                return res ? res->status : 0;
            });
        };
        auto a = approve("ugo");
        auto b = approve("vera");
        const int sa = a.get(), sb = b.get();
        EXPECT_EQ((sa == 200) + (sb == 200), 1) << sa << " " << sb;
        EXPECT_EQ((sa == 404) + (sb == 404), 1) << sa << " " << sb;
    }
}

using ServerStoredTexts = TwoAccounts;

TEST_F(ServerStoredTexts, LongTextsAreCutOnACharacterAndHistoryIsBounded) {
    auto c = server_.client();
    std::string huge;
    for (int i = 0; i < 15'000; ++i)
        huge += "è"; // two bytes each: a cut at 1 KiB could fall inside one
    JsonOut beat;
    beat.begin_object().member("deviceId", "pc").member("name", huge);
    beat.key("state").begin_object().member("trackId", "t1").member("title", huge).member("artist", huge);
    beat.member("isPlaying", true).member("position", 40).member("duration", 200).end_object().end_object();
    ASSERT_EQ(c.Post("/api/remote/heartbeat", bearer(lia_), beat.take(), "application/json")->status, 200);
    auto history = parsed(c.Get("/api/me/history", bearer(lia_)));
    ASSERT_EQ(history.Size(), 1u);
    const auto title = text(history[0], "title");
    EXPECT_GT(title.size(), 1000u);
    EXPECT_LE(title.size(), 1024u);
    EXPECT_LE(text(history[0], "artist").size(), 1024u);
    auto devices = parsed(c.Get("/api/remote/devices", bearer(lia_)));
    EXPECT_LE(text(devices[0], "name").size(), 1024u);
    EXPECT_NE(text(devices[0], "name"), "<none>");

    // Three thousand listens of 3 KiB each: the answer stays near its byte bound.
    {
        const auto id = raw_user_id(server_, "gino");
        const std::string kib(1000, 'x');
        std::vector<server::NewListen> listens;
        for (int j = 0; j < 3000; ++j)
            listens.push_back({id, "t" + std::to_string(j), 1'700'000'000'000 + j,
                               R"({"trackId":"t1","title":")" + kib + R"(","artist":")" + kib +
                                   R"(","cover":")" + kib + R"("})"});
        insert_listens(server_, listens);
    }
    auto res = c.Get("/api/me/history", bearer(gino_));
    ASSERT_EQ(res->status, 200);
    EXPECT_LT(res->body.size(), std::size_t(5) << 19); // 2.5 MiB, not the 9 MiB stored
    EXPECT_GT(parsed(res).Size(), 100u);
}

using ServerCommands = TwoAccounts;

TEST_F(ServerCommands, QueuedCommandsAreBoundedBySize) {
    auto c = server_.client();
    for (int d = 0; d < 10; ++d)
        c.Post("/api/remote/heartbeat", bearer(lia_), R"({"deviceId":"m)" + std::to_string(d) + R"("})",
               "application/json");
    auto command = [&](int device, std::size_t bytes) {
        JsonOut body;
        body.begin_object()
            .member("deviceId", "m" + std::to_string(device))
            .member("action", "x")
            .member("value", std::string(bytes, 'a'))
            .end_object();
        return c.Post("/api/remote/command", bearer(lia_), body.take(), "application/json")->status;
    };
    // Values past 16 KiB are refused.
    const auto before = resident_kib(server_.pid());
    for (int d = 0; d < 10; ++d)
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(command(d, 60'000), 413);
    // Printed, not asserted: a sanitizer build keeps freed memory in quarantine.
    std::printf("resident memory around 1000 refused commands of 60 KB: %lld -> %lld KiB\n",
                (long long)before, (long long)resident_kib(server_.pid()));

    // Values under the cap fill the account's share, then get 429.
    int accepted = 0, refused = 0;
    for (int d = 0; d < 10; ++d)
        for (int i = 0; i < 20; ++i) {
            const int status = command(d, 16'000);
            accepted += status == 200;
            refused += status == 429;
        }
    EXPECT_GT(accepted, 50);
    EXPECT_LE(accepted * 16'000, 1 << 20);
    EXPECT_EQ(accepted + refused, 200);
    // Another account has its own share.
    c.Post("/api/remote/heartbeat", bearer(gino_), R"({"deviceId":"g"})", "application/json");
    EXPECT_EQ(c.Post("/api/remote/command", bearer(gino_), R"({"deviceId":"g","action":"play"})",
                     "application/json")
                  ->status,
              200);
    // Handing the commands out frees the share.
    c.Post("/api/remote/heartbeat", bearer(lia_), R"({"deviceId":"m0"})", "application/json");
    EXPECT_EQ(command(0, 16'000), 200);
}

using ServerDevices = TwoAccounts;

TEST_F(ServerDevices, TheStoreKeepsAnAccountsLatestDevices) {
    auto c = server_.client();
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(c.Post("/api/remote/heartbeat", bearer(lia_),
                         R"({"deviceId":"d)" + std::to_string(i) + R"("})", "application/json")
                      ->status,
                  200);
    auto store = store_of(server_);
    ASSERT_TRUE(store);
    server::Locked g(store->lock);
    server::Stmt s(*store, "SELECT COUNT(*), MAX(id = 'd199') FROM devices");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.integer(0), 64);
    EXPECT_EQ(s.integer(1), 1);
}

TEST_F(ServerDevices, AHeartbeatWithMembersOfTheWrongTypeIsRefused) {
    auto c = server_.client();
    for (const char* body : {R"({"deviceId":"x","wait":"true"})", R"({"deviceId":"x","wait":1})",
                             R"({"deviceId":"x","name":5})", R"({"deviceId":"x","platform":["linux"]})"}) {
        auto res = c.Post("/api/remote/heartbeat", bearer(lia_), body, "application/json");
        EXPECT_EQ(res->status, 400) << body;
        EXPECT_NE(text(parsed(res), "error"), "<none>") << body;
    }
    EXPECT_EQ(parsed(c.Get("/api/remote/devices", bearer(lia_))).Size(), 0u);
    EXPECT_EQ(c.Post("/api/remote/heartbeat", bearer(lia_), R"({"deviceId":"x","wait":false,"name":null})",
                     "application/json")
                  ->status,
              200);
}

TEST(ServerCli, SignInsAreListedRevokedAndEndWithANewPassword) {
    RunningServer server;
    const auto data = server.data().string();
    server.add_user("anna", "vecchia");
    server.add_user("bice", "pw-bice");
    const auto first = server.login("anna", "vecchia");
    const auto second = server.login("anna", "vecchia");
    const auto other = server.login("bice", "pw-bice");
    auto c = server.client();
    auto verified = [&](const std::string& token) {
        return c.Get("/api/auth/verify", bearer(token))->status;
    };

    std::string out, err;
    ASSERT_EQ(run_server_cli({"user", "tokens", "--data", data, "--name", "anna"}, "", &err, &out), 0) << err;
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(out.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 2u) << out;
    EXPECT_NE(lines[0].find("password"), std::string::npos) << lines[0];
    const auto first_id = lines[0].substr(0, lines[0].find('\t'));

    ASSERT_EQ(run_server_cli({"user", "revoke", "--data", data, "--name", "anna", "--token", first_id}), 0);
    EXPECT_EQ(verified(first), 401);
    EXPECT_EQ(verified(second), 200);
    EXPECT_EQ(
        run_server_cli({"user", "revoke", "--data", data, "--name", "anna", "--token", first_id}, "", &err),
        1);
    EXPECT_EQ(run_server_cli({"user", "revoke", "--data", data, "--name", "anna"}, "", &err), 2);

    ASSERT_EQ(run_server_cli({"user", "password", "--data", data, "--name", "anna"}, "nuova\n", &err), 0)
        << err;
    EXPECT_EQ(verified(second), 401);
    EXPECT_EQ(verified(other), 200);
    EXPECT_TRUE(server.login("anna", "vecchia").empty());
    const auto third = server.login("anna", "nuova");
    EXPECT_EQ(verified(third), 200);
    ASSERT_EQ(run_server_cli({"user", "revoke", "--data", data, "--name", "anna", "--all"}), 0);
    EXPECT_EQ(verified(third), 401);

    ASSERT_TRUE(std::filesystem::exists(server.data() / "music" / "anna"));
    ASSERT_EQ(run_server_cli({"user", "remove", "--data", data, "--name", "anna"}, "", &err), 0) << err;
    EXPECT_FALSE(std::filesystem::exists(server.data() / "music" / "anna"));
    EXPECT_TRUE(server.login("anna", "nuova").empty());
    EXPECT_EQ(run_server_cli({"user", "list", "--data", data}, "", nullptr, &out), 0);
    EXPECT_EQ(out.find("anna"), std::string::npos);
    EXPECT_EQ(run_server_cli({"user", "remove", "--data", data, "--name", "anna"}, "", &err), 1);
    EXPECT_EQ(verified(other), 200);
}

TEST(ServerCli, TokensUnusedForTheirLifetimeExpire) {
    RunningServer server({"--token-ttl-days", "2"});
    server.add_user("anna", "pw");
    const std::string idle(64, 'a'), recent(64, 'b');
    {
        auto store = store_of(server);
        ASSERT_TRUE(store);
        const auto id = user_id(*store, "anna");
        const int64_t day = 24 * 3600 * 1000;
        ASSERT_TRUE(
            server::insert_token(*store, server::secret_hash(idle), id, "", server::now_ms() - 3 * day));
        ASSERT_TRUE(
            server::insert_token(*store, server::secret_hash(recent), id, "", server::now_ms() - day));
    }
    auto c = server.client();
    EXPECT_EQ(c.Get("/api/auth/verify", bearer(idle))->status, 401);
    EXPECT_EQ(c.Get("/api/auth/verify", bearer(recent))->status, 200);
}

TEST(ServerStore, AnAccountKeepsItsLatestHundredSignIns) {
    TempDir dir;
    auto store = server::open_store(dir / "data");
    ASSERT_TRUE(store);
    ASSERT_TRUE(server::add_user(**store, {"anna", "pw"}));
    const auto id = user_id(**store, "anna");
    for (int i = 0; i < 105; ++i)
        ASSERT_TRUE(server::insert_token(**store, "h" + std::to_string(i), id, "", 1000 + i));
    auto tokens = server::tokens_of(**store, id);
    ASSERT_TRUE(tokens);
    ASSERT_EQ(tokens->size(), 100u);
    EXPECT_EQ(tokens->front().created, 1005);
}

TEST(ServerStore, AStoreFromBeforeKeepsItsSignInsAndCodes) {
    TempDir dir;
    const std::string token(64, 'c');
    {
        auto store = server::open_store(dir / "data");
        ASSERT_TRUE(store);
        ASSERT_TRUE(server::add_user(**store, {"anna", "pw"}));
        // Back to the shape of a store made before sign-ins were listed and
        // one-click links had an approval id, with a token made then.
        ASSERT_TRUE(server::exec(**store,
                                 "DROP INDEX tokens_by_user; DROP INDEX listens_by_track; "
                                 "DROP INDEX codes_by_approval; DROP INDEX devices_by_seen; "
                                 "ALTER TABLE tokens DROP COLUMN last_used; "
                                 "ALTER TABLE tokens DROP COLUMN label; "
                                 "ALTER TABLE codes DROP COLUMN approval; PRAGMA user_version = 1;"));
        server::Stmt old(**store, "INSERT INTO tokens(hash, user_id, created) VALUES(?, 1, ?)");
        old.bind(1, server::secret_hash(token)).bind(2, server::now_ms());
        ASSERT_TRUE(old.run());
        server::Stmt code(**store, "INSERT INTO codes(hash, user_id, expires) VALUES('h', NULL, ?)");
        code.bind(1, server::now_ms() + 60'000);
        ASSERT_TRUE(code.run());
    }
    auto store = server::open_store(dir / "data");
    ASSERT_TRUE(store) << store.error().display();
    auto account = server::account_for_bearer(**store, "Bearer " + token);
    ASSERT_TRUE(account && *account);
    EXPECT_EQ((*account)->name, "anna");
    auto tokens = server::tokens_of(**store, (*account)->id);
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->size(), 1u);
    auto code = server::code_by_page_hash(**store, "h", server::now_ms());
    ASSERT_TRUE(code);
    EXPECT_EQ(code->state, server::CodeState::Pending);
}

TEST(ServerOneClick, StartingCodesIsLimitedPerAddress) {
    RunningServer server;
    auto c = server.client();
    int refused = 0;
    for (int i = 0; i < 25; ++i)
        refused += c.Post("/api/app-auth/start", "", "application/json")->status == 429;
    EXPECT_EQ(refused, 25 - static_cast<int>(server::kCodeStartsPerMinute));
}

// Answers kept for the test to read.
struct KeptExchange : server::Exchange {
    std::vector<server::HttpReply> replies;
    void respond(server::HttpReply reply) override { replies.push_back(std::move(reply)); }
    void on_gone(std::function<void()>) override {}
};

TEST(ServerRelay, ADeviceSilentTooLongIsForgottenWithItsCommands) {
    boost::asio::io_context io;
    server::RelayTimes times;
    times.forget_after = std::chrono::milliseconds(100);
    auto relay = server::make_relay(io, times);
    auto beat = [&](const std::string& device) {
        auto exchange = std::make_shared<KeptExchange>();
        server::heartbeat(*relay, 1, server::Heartbeat{device, "PC", "linux", "null", false}, exchange);
        return exchange->replies.size();
    };
    ASSERT_EQ(beat("a"), 1u);
    const std::string value = "\"" + std::string(16'000, 'v') + "\"";
    int queued = 0;
    while (server::queue_command(*relay, 1, "a", "x", value))
        ++queued;
    EXPECT_GT(queued, 50);
    EXPECT_LE(queued * 16'000, 1 << 20);
    ASSERT_EQ(beat("b"), 1u);
    EXPECT_FALSE(server::queue_command(*relay, 1, "b", "x", value)); // the account's share is full
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(beat("b"), 1u);
    EXPECT_EQ(server::devices_json(*relay, 1).find("\"a\""), std::string::npos);
    EXPECT_EQ(server::queue_command(*relay, 1, "a", "x", value).error().status, 404u);
    EXPECT_TRUE(server::queue_command(*relay, 1, "b", "x", value)); // its share came back
}

} // namespace
} // namespace cadenza::test
