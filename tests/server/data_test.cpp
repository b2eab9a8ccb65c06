// The store's limits as the server keeps them: statistics over a long history,
// stored texts and history answers bounded, queued commands bounded by size and
// forgotten with their device, devices kept per account, and stores made by
// earlier versions.

#include "server/accounts.hpp"
#include "server/data/codes.hpp"
#include "server/relay.hpp"
#include "store_fixture.hpp"

#include <boost/asio/io_context.hpp>

#include <thread>

namespace cadenza::test {
namespace {

using ServerStats = TwoAccounts;

// Gino's history is written straight into the store, then read back through the server while
// another account's waiting is measured. The counts follow from how the listens are dealt out:
// track 0 gets the first thousand plus j = 20,000, 40,000, 60,000 and 80,000, so 1004 plays. The
// other tracks get four or five.
TEST_F(ServerStats, AHundredThousandListensAnswerQuicklyAndHoldNoOneElse) {
    constexpr int kListens = 100'000, kTracks = 20'000;
    {
        // The block ends before the timed request, so the hundred thousand rows held here are
        // freed by then and take no part in the measurement.
        const auto id = raw_user_id(server_, "gino");
        std::vector<server::NewListen> listens;
        for (int j = 0; j < kListens; ++j) {
            // The first thousand listens go to one track so that there is a clear winner. The rest
            // go round the 20,000 tracks, and j from 20,000 on reaches the ones the first round
            // skipped, tracks 1 to 999, which keeps the distinct count at exactly kTracks.
            const int track = j < 1000 ? 0 : j % kTracks;
            const auto t = std::to_string(track);
            // Times rise by one millisecond per listen, so the order of insertion is also the
            // order of time. The newest is j = 99,999, and 99,999 % 20,000 = 19,999, which is the
            // id expected at the head of "recent".
            listens.push_back({id, "t" + t, int64_t(1'700'000'000'000) + j,
                               R"({"trackId":"t)" + t + R"(","title":"Titolo )" + t +
                                   R"(","artist":"Artista )" + std::to_string(track % 250) +
                                   R"(","cover":null,"durationSecs":200})"});
        }
        insert_listens(server_, listens);
    }
    auto c = server_.client();
    // Longer than the limits asserted at the end, so a slow answer fails on its measured time and
    // not on a missing response.
    c.set_read_timeout(20, 0);
    double took = 0;
    int status = 0;
    std::string body;
    // The outcome is copied out of the lambda and asserted afterwards, since an ASSERT inside it
    // would leave just the lambda. If no response comes, status stays 0 and the first check below
    // stops the test before the empty body is parsed.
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
    // An ASSERT, because the lines below index into the list.
    ASSERT_EQ(top.Size(), 12u);
    EXPECT_EQ(text(top[0], "id"), "t0");
    EXPECT_EQ(find_member(top[0], "plays")->GetInt(), 1004); // 1000 first, then one in 20,000
    EXPECT_EQ(text(top[0], "title"), "Titolo 0");
    // Artist 0 owns the 80 tracks divisible by 250: track 0 with 1004 plays, tracks 250, 500 and
    // 750 with 4 each, and 76 more with 5 each, 1396 in all. Any other artist has 396, so first
    // place can't be a tie.
    EXPECT_EQ(text((*find_member(stats, "topArtists"))[0], "name"), "Artista 0");
    EXPECT_EQ(text((*find_member(stats, "recent"))[0], "id"), "t19999");
    // Linear work takes a tenth of a second here, the quadratic seconds.
    EXPECT_LT(took, 1500) << "stats took " << took << " ms";
    EXPECT_LT(worst, 1500) << "another account waited " << worst << " ms";
    std::printf("stats over %d listens: %.0f ms; another account waited at most %.0f ms\n", kListens, took,
                worst);
}

using ServerStoredTexts = TwoAccounts;

TEST_F(ServerStoredTexts, LongTextsAreCutOnACharacterAndHistoryIsBounded) {
    auto c = server_.client();
    // 15,000 characters of two bytes make 30,000 bytes, far past the 1024 that the checks below
    // allow for a title, an artist and a device name.
    std::string huge;
    for (int i = 0; i < 15'000; ++i)
        huge += "è"; // two bytes each: a cut at 1 KiB could fall inside one
    JsonOut beat;
    beat.begin_object().member("deviceId", "pc").member("name", huge);
    // The playing state inside the heartbeat is what leaves a listen behind: no other request
    // writes lia's history here, yet the next one reads back a single row with this title.
    beat.key("state").begin_object().member("trackId", "t1").member("title", huge).member("artist", huge);
    beat.member("isPlaying", true).member("position", 40).member("duration", 200).end_object().end_object();
    ASSERT_EQ(c.Post("/api/remote/heartbeat", bearer(lia_), beat.take(), "application/json")->status, 200);
    auto history = parsed(c.Get("/api/me/history", bearer(lia_)));
    ASSERT_EQ(history.Size(), 1u);
    const auto title = text(history[0], "title");
    // The lower bound matters as much as the upper: a title that was dropped, or cut far short of
    // the limit, would satisfy the 1024 check alone.
    EXPECT_GT(title.size(), 1000u);
    EXPECT_LE(title.size(), 1024u);
    EXPECT_LE(text(history[0], "artist").size(), 1024u);
    auto devices = parsed(c.Get("/api/remote/devices", bearer(lia_)));
    EXPECT_LE(text(devices[0], "name").size(), 1024u);
    EXPECT_NE(text(devices[0], "name"), "<none>");

    // Three thousand listens of 3 KiB each: the answer stays near its byte bound.
    {
        // These rows go to gino, whose history is still empty, so lia's heartbeat row doesn't mix
        // with them.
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
    // Rows carrying their three texts take over 3000 bytes, so 2,621,440 bytes hold at most 873 of
    // them. The floor of 100 shows that the answer was shortened and not emptied or cut to a
    // handful.
    EXPECT_GT(parsed(res).Size(), 100u);
}

using ServerCommands = TwoAccounts;

// Two limits are tried in turn: one on the size of a single value, answered 413, and one on what
// an account may have queued over its devices, answered 429. The ten heartbeats come first because
// a command needs a device that has announced itself.
TEST_F(ServerCommands, QueuedCommandsAreBoundedBySize) {
    auto c = server_.client();
    for (int d = 0; d < 10; ++d)
        c.Post("/api/remote/heartbeat", bearer(lia_), R"({"deviceId":"m)" + std::to_string(d) + R"("})",
               "application/json");
    // Queues a command for lia's device with a value of the given size and answers the HTTP
    // status, so the loops below can count outcomes.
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
    // A thousand values of 60,000 bytes, 60 MB in all. None may be queued, or the count of
    // accepted commands further down would start from a share already partly used.
    for (int d = 0; d < 10; ++d)
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(command(d, 60'000), 413);
    // Printed, not asserted: a sanitizer build keeps freed memory in quarantine.
    std::printf("resident memory around 1000 refused commands of 60 KB: %lld -> %lld KiB\n",
                (long long)before, (long long)resident_kib(server_.pid()));

    // Values under the cap fill the account's share, then get 429.
    int accepted = 0, refused = 0;
    // Offers 200 values of 16,000 bytes, 3,200,000 in all, against a share of 1,048,576. Devices
    // are filled one after another, so m0 gets its commands while the share is still empty.
    for (int d = 0; d < 10; ++d)
        for (int i = 0; i < 20; ++i) {
            const int status = command(d, 16'000);
            accepted += status == 200;
            refused += status == 429;
        }
    EXPECT_GT(accepted, 50);
    // 65 values make 1,040,000 bytes and 66 make 1,056,000, so with the floor above between 51 and
    // 65 may be accepted.
    EXPECT_LE(accepted * 16'000, 1 << 20);
    // A status other than 200 or 429 would be counted in neither and show up here.
    EXPECT_EQ(accepted + refused, 200);
    // Another account has its own share.
    c.Post("/api/remote/heartbeat", bearer(gino_), R"({"deviceId":"g"})", "application/json");
    // Sent while lia's share is full, so a 200 shows that the limit is not common to the whole
    // server.
    EXPECT_EQ(c.Post("/api/remote/command", bearer(gino_), R"({"deviceId":"g","action":"play"})",
                     "application/json")
                  ->status,
              200);
    // Handing the commands out frees the share.
    c.Post("/api/remote/heartbeat", bearer(lia_), R"({"deviceId":"m0"})", "application/json");
    // The heartbeat just sent as m0 collects that device's commands. Their bytes leave the
    // account's share, which has room again for one more value.
    EXPECT_EQ(command(0, 16'000), 200);
}

using ServerDevices = TwoAccounts;

// 200 devices announce themselves under one account and 64 remain. The newest, d199, has to be
// among them, or a store that merely stopped accepting devices would pass.
TEST_F(ServerDevices, TheStoreKeepsAnAccountsLatestDevices) {
    auto c = server_.client();
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(c.Post("/api/remote/heartbeat", bearer(lia_),
                         R"({"deviceId":"d)" + std::to_string(i) + R"("})", "application/json")
                      ->status,
                  200);
    auto store = store_of(server_);
    ASSERT_TRUE(store);
    // Declared before the statement, so the statement is destroyed first, with the lock still
    // held.
    server::Locked g(store->lock);
    // In SQLite a comparison yields 0 or 1, so MAX(id = 'd199') is 1 when at least one row has
    // that id. The count needs no filter by user, as lia's are the only heartbeats sent here.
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
    // A refused heartbeat leaves no trace: the device "x" named in the four bodies above must not
    // have been listed.
    EXPECT_EQ(parsed(c.Get("/api/remote/devices", bearer(lia_))).Size(), 0u);
    // The counterpart of the refusals: a real boolean is taken, and a null name is accepted where
    // a number is not.
    EXPECT_EQ(c.Post("/api/remote/heartbeat", bearer(lia_), R"({"deviceId":"x","wait":false,"name":null})",
                     "application/json")
                  ->status,
              200);
}

// Sign-ins h0 to h104 are created at times 1000 to 1104. Keeping the latest hundred drops 1000 to
// 1004, so the list, which runs from the oldest, starts at 1005.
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

// An older store is made by building a current one and taking away what was added since. Opening
// it again has to bring it up to date without losing the sign-in or the pending code.
TEST(ServerStore, AStoreFromBeforeKeepsItsSignInsAndCodes) {
    TempDir dir;
    const std::string token(64, 'c');
    {
        auto store = server::open_store(dir / "data");
        ASSERT_TRUE(store);
        // In the SQL below the indexes go before the columns, as SQLite refuses to drop a column
        // that an index uses. The lowered user_version marks the store as an older one for the
        // next opening.
        ASSERT_TRUE(server::add_user(**store, {"anna", "pw"}));
        // Back to the shape of a store made before sign-ins were listed and
        // one-click links had an approval id, with a token made then.
        ASSERT_TRUE(server::exec(**store,
                                 "DROP INDEX tokens_by_user; DROP INDEX listens_by_track; "
                                 "DROP INDEX codes_by_approval; DROP INDEX devices_by_seen; "
                                 "ALTER TABLE tokens DROP COLUMN last_used; "
                                 "ALTER TABLE tokens DROP COLUMN label; "
                                 "ALTER TABLE codes DROP COLUMN approval; PRAGMA user_version = 1;"));
        // Plain SQL, naming just the columns the older table had. User 1 is anna, the first row of
        // a new store. The hash is stored and the token itself is presented later.
        server::Stmt old(**store, "INSERT INTO tokens(hash, user_id, created) VALUES(?, 1, ?)");
        old.bind(1, server::secret_hash(token)).bind(2, server::now_ms());
        ASSERT_TRUE(old.run());
        // The code belongs to no user yet, which is what makes it Pending below, and expires a
        // minute ahead so that the lookup still finds it.
        server::Stmt code(**store, "INSERT INTO codes(hash, user_id, expires) VALUES('h', NULL, ?)");
        code.bind(1, server::now_ms() + 60'000);
        ASSERT_TRUE(code.run());
    }
    auto store = server::open_store(dir / "data");
    ASSERT_TRUE(store) << store.error().display();
    auto account = server::account_for_bearer(**store, "Bearer " + token);
    // Two things can go wrong here: the lookup itself, or a lookup that works and finds nobody.
    ASSERT_TRUE(account && *account);
    EXPECT_EQ((*account)->name, "anna");
    auto tokens = server::tokens_of(**store, (*account)->id);
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->size(), 1u);
    auto code = server::code_by_page_hash(**store, "h", server::now_ms());
    ASSERT_TRUE(code);
    EXPECT_EQ(code->state, server::CodeState::Pending);
}

// The relay is called directly, without a server, so its forgetting time can be cut to 100 ms.
// Device "a" fills the account's share and falls silent. Once it is forgotten, "b" must be able to
// use the space.
TEST(ServerRelay, ADeviceSilentTooLongIsForgottenWithItsCommands) {
    boost::asio::io_context io;
    server::RelayTimes times;
    times.forget_after = std::chrono::milliseconds(100);
    auto relay = server::make_relay(io, times);
    // Sends one heartbeat for account 1 and answers how many replies had come by the time the call
    // returned. One means it was answered at once.
    auto beat = [&](const std::string& device) {
        // The answers the relay gives, kept for the test to count.
        auto replies = std::make_shared<std::vector<std::string>>();
        server::HeldAnswer answer;
        answer.answer = [replies](unsigned, std::string body) { replies->push_back(std::move(body)); };
        // There is no connection behind this answer that could close, so the callback is dropped.
        answer.on_gone = [](std::function<void()>) {};
        server::heartbeat(*relay, 1, server::Heartbeat{device, "PC", "linux", "null", false},
                          std::move(answer));
        return replies->size();
    };
    ASSERT_EQ(beat("a"), 1u);
    // The relay takes the value as JSON text, hence the quotes inside the string.
    const std::string value = "\"" + std::string(16'000, 'v') + "\"";
    int queued = 0;
    // The loop has no limit of its own: it ends when the relay refuses, which at 16,000 bytes a
    // value has to happen after at most 65.
    while (server::queue_command(*relay, 1, "a", "x", value))
        ++queued;
    EXPECT_GT(queued, 50);
    EXPECT_LE(queued * 16'000, 1 << 20);
    ASSERT_EQ(beat("b"), 1u);
    EXPECT_FALSE(server::queue_command(*relay, 1, "b", "x", value)); // the account's share is full
    // Three times forget_after. "b" is silent just as long, so it has to beat again before a
    // command for it can be accepted.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(beat("b"), 1u);
    // Searched with its quotes, since the bare letter also occurs in other words of the JSON.
    EXPECT_EQ(server::devices_json(*relay, 1).find("\"a\""), std::string::npos);
    // 404 tells a forgotten device from a full share, which would be refused too.
    EXPECT_EQ(server::queue_command(*relay, 1, "a", "x", value).error().status, 404u);
    EXPECT_TRUE(server::queue_command(*relay, 1, "b", "x", value)); // its share came back
}

} // namespace
} // namespace cadenza::test
