// Sign-ins under load and under attack: correct ones that leave other requests
// answered, wrong ones that cannot pass the limit, the one-click link that cannot
// take the token, and the sign-ins an administrator lists, revokes and ends.

#include "server/accounts.hpp"
#include "server/data/codes.hpp"
#include "store_fixture.hpp"

#include <atomic>
#include <future>
#include <thread>

namespace cadenza::test {
namespace {

using ServerSignInLoad = TwoAccounts;

// Forty correct sign-ins for one account start together while the wait seen by another account is
// measured. The server may turn some away with 429, but it must neither drop one nor make the
// other account wait for 1.5 s.
TEST_F(ServerSignInLoad, ManyCorrectSignInsLeaveOtherRequestsAnswered) {
    std::atomic<int> signed_in{0}, busy{0};
    const double worst = others_wait_during([&] {
        std::vector<std::future<void>> all;
        for (int i = 0; i < 40; ++i)
            all.push_back(std::async(std::launch::async, [&] {
                // Each thread makes its own client, so the sign-ins travel on separate
                // connections. A missing answer raises neither counter and shows up later in the
                // sum.
                auto res = server_.client().Post(
                    "/api/auth/login", R"({"username":"gino","password":"pw-gino"})", "application/json");
                if (res && res->status == 200) ++signed_in;
                // Being told to retry is an accepted outcome, provided that the answer carries an
                // error text.
                if (res && res->status == 429) {
                    ++busy;
                    EXPECT_NE(text(parsed(res), "error"), "<none>");
                }
            }));
        // All sign-ins are awaited inside the measured function, so the measurement covers the
        // whole burst and no thread outlives the locals it refers to.
        for (auto& f : all)
            f.get();
    });
    // The sum has to be complete: a lost connection or any status other than 200 and 429 makes it
    // fall short of 40.
    EXPECT_EQ(signed_in + busy, 40);
    EXPECT_GE(signed_in, 1);
    EXPECT_LT(worst, 1500) << "another account waited " << worst << " ms";
    std::printf("40 sign-ins: %d signed in, %d told to retry; another account waited at most %.0f ms\n",
                signed_in.load(), busy.load(), worst);
}

// The wrong passwords are sent at the same time on purpose. If an attempt were counted only after
// its password had been checked, many of the 24 could slip in before the first was counted.
TEST(ServerSignIn, ABurstOfWrongPasswordsCannotPassTheLimit) {
    RunningServer server;
    server.add_user("remo", "giusta");
    std::vector<std::future<int>> all;
    for (int i = 0; i < 24; ++i)
        all.push_back(std::async(std::launch::async, [&] {
            auto res = server.client().Post("/api/auth/login", R"({"username":"remo","password":"no"})",
                                            "application/json");
            // 0 stands for no answer at all and fails the check of the status below.
            return res ? res->status : 0;
        }));
    int wrong = 0;
    for (auto& f : all) {
        const int status = f.get();
        EXPECT_TRUE(status == 401 || status == 429) << status;
        wrong += status == 401;
    }
    // A 401 means that the password was really checked, a 429 that the attempt was turned away
    // first. At most 10 of the 24 may get as far as the check.
    EXPECT_LE(wrong, 10);
}

// Tests the throttle directly, without a server. The time is passed in, so a minute can go by
// without waiting.
TEST(ServerSignIn, TheThrottleCountsAddressesAndAccountsApart) {
    using server::address_key;
    EXPECT_EQ(address_key("192.0.2.7"), "192.0.2.7");
    // An IPv4 address written in its IPv6-mapped form shares the key of the plain one, so the same
    // client is not counted twice over.
    EXPECT_EQ(address_key("::ffff:192.0.2.7"), "192.0.2.7");
    // IPv6 addresses are grouped by their first four groups: both of these begin with 2001:db8:1:2
    // and share a key, while 1:2 and 1:3 in the next line stay apart.
    EXPECT_EQ(address_key("2001:db8:1:2:aaaa::1"), address_key("2001:db8:1:2:bbbb::9"));
    EXPECT_NE(address_key("2001:db8:1:2::1"), address_key("2001:db8:1:3::1"));

    server::SignInThrottle throttle;
    const int64_t now = 1'000'000;
    // Beginning an attempt already counts it, before its outcome is known. No failure is reported
    // here, yet the attempt after the last allowed one is refused.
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
    // Each address tries once, so the limit for a single address never comes into play, and what
    // stops the attempts is the count kept for the account. It uses a name not tried before, so
    // the count starts from zero.
    for (int i = 0; i < 100; ++i)
        allowed += server::begin_sign_in(throttle, "10.1.0." + std::to_string(i), "carla", now);
    EXPECT_EQ(allowed, static_cast<int>(server::kFailuresPerAccount));
}

// Takes everything after "code=", five characters long, so the code must be the last thing in the
// link: a link ending in "/approve?code=abc" gives "abc". A link without it gives an empty string.
std::string approval_of(const std::string& verify_url) {
    const auto at = verify_url.find("code=");
    return at == std::string::npos ? std::string() : verify_url.substr(at + 5);
}

// Starting a sign-in yields two codes: one that the program keeps for polling and one in the link
// that the user opens. The link's code can approve the sign-in but must not collect its token.
TEST(ServerOneClick, TheApprovalLinkCannotTakeTheToken) {
    RunningServer server;
    server.add_user("dora", "pw-dora");
    auto c = server.client();
    auto start = parsed(c.Post("/api/app-auth/start", "", "application/json"));
    const auto code = text(start, "code");
    const auto link = approval_of(text(start, "verifyUrl"));
    ASSERT_FALSE(link.empty());
    EXPECT_NE(link, code);
    // Answers the whole document, since the test also looks for the token and not just the status.
    auto poll = [&](const std::string& k) {
        return parsed(c.Post("/api/app-auth/poll", R"({"code":")" + k + R"("})", "application/json"));
    };
    EXPECT_EQ(c.Get("/approve?code=" + link)->status, 200);
    ASSERT_EQ(
        c.Post("/approve", "username=dora&password=pw-dora&code=" + link, "application/x-www-form-urlencoded")
            ->status,
        200);
    // Polled with the link's code first, while the token is ready to be collected. It must get no
    // token, and it must not use the approval up either, because the program's own poll comes next
    // and has to succeed.
    auto stolen = poll(link);
    EXPECT_EQ(text(stolen, "status"), "expired");
    EXPECT_EQ(find_member(stolen, "token"), nullptr);
    auto mine = poll(code);
    EXPECT_EQ(text(mine, "status"), "approved");
    EXPECT_EQ(c.Get("/api/auth/verify", bearer(text(mine, "token")))->status, 200);
}

// Two accounts approve the same link at the same moment. The person who comes second must not be
// told that it worked, since the program ends up signed in to the other account.
TEST(ServerOneClick, OfTwoApprovalsAtOnceOnlyTheFirstIsToldItWorked) {
    RunningServer server;
    server.add_user("ugo", "pw-ugo");
    server.add_user("vera", "pw-vera");
    // Which request wins depends on timing, so a few rounds, each with a fresh code, give the
    // overlap more chances to happen.
    for (int round = 0; round < 3; ++round) {
        auto start = parsed(server.client().Post("/api/app-auth/start", "", "application/json"));
        const auto link = approval_of(text(start, "verifyUrl"));
        auto approve = [&](const std::string& who) {
            // `who` refers to a temporary string that is gone once approve() returns, so the
            // thread needs the copy that this capture makes.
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
        // Exactly one 200 and one 404: whichever account loses finds the code already taken. A
        // missing answer counts as 0 and breaks the second check.
        EXPECT_EQ((sa == 200) + (sb == 200), 1) << sa << " " << sb;
        EXPECT_EQ((sa == 404) + (sb == 404), 1) << sa << " " << sb;
    }
}

// The commands change the data folder while the server is running, and the server must honour each
// change on the next request, without a restart. The second account is there to show that it is
// left alone.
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
    // Splits the output at its newlines, one line per sign-in; text after the last newline would
    // be dropped. The two logins of anna must give two lines.
    for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(out.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 2u) << out;
    EXPECT_NE(lines[0].find("password"), std::string::npos) << lines[0];
    // The id is the part before the first tab. The first line belongs to the older sign-in, which
    // is why revoking it must end `first` and leave `second` working.
    const auto first_id = lines[0].substr(0, lines[0].find('\t'));

    ASSERT_EQ(run_server_cli({"user", "revoke", "--data", data, "--name", "anna", "--token", first_id}), 0);
    EXPECT_EQ(verified(first), 401);
    EXPECT_EQ(verified(second), 200);
    // Revoking the same id again finds nothing and ends with 1. Naming neither a token nor --all,
    // as in the call after this, ends with 2.
    EXPECT_EQ(
        run_server_cli({"user", "revoke", "--data", data, "--name", "anna", "--token", first_id}, "", &err),
        1);
    EXPECT_EQ(run_server_cli({"user", "revoke", "--data", data, "--name", "anna"}, "", &err), 2);

    ASSERT_EQ(run_server_cli({"user", "password", "--data", data, "--name", "anna"}, "nuova\n", &err), 0)
        << err;
    // Changing the password ends the sign-ins made with the old one, though nobody revoked them,
    // and leaves those of the other account as they were.
    EXPECT_EQ(verified(second), 401);
    EXPECT_EQ(verified(other), 200);
    EXPECT_TRUE(server.login("anna", "vecchia").empty());
    const auto third = server.login("anna", "nuova");
    EXPECT_EQ(verified(third), 200);
    ASSERT_EQ(run_server_cli({"user", "revoke", "--data", data, "--name", "anna", "--all"}), 0);
    EXPECT_EQ(verified(third), 401);

    // Checked before the removal, so that the missing folder afterwards is known to be the work of
    // the command.
    ASSERT_TRUE(std::filesystem::exists(server.data() / "music" / "anna"));
    ASSERT_EQ(run_server_cli({"user", "remove", "--data", data, "--name", "anna"}, "", &err), 0) << err;
    EXPECT_FALSE(std::filesystem::exists(server.data() / "music" / "anna"));
    EXPECT_TRUE(server.login("anna", "nuova").empty());
    EXPECT_EQ(run_server_cli({"user", "list", "--data", data}, "", nullptr, &out), 0);
    EXPECT_EQ(out.find("anna"), std::string::npos);
    // The account is already gone, so a second removal fails with 1 instead of passing silently.
    EXPECT_EQ(run_server_cli({"user", "remove", "--data", data, "--name", "anna"}, "", &err), 1);
    EXPECT_EQ(verified(other), 200);
}

// Writes tokens with chosen times straight into the store, so that days of disuse need no waiting.
TEST(ServerCli, TokensUnusedForTheirLifetimeExpire) {
    RunningServer server({"--token-ttl-days", "2"});
    server.add_user("anna", "pw");
    const std::string idle(64, 'a'), recent(64, 'b');
    {
        // The inner scope lets go of the test's own handle on the store before the server is
        // queried.
        auto store = store_of(server);
        ASSERT_TRUE(store);
        const auto id = user_id(*store, "anna");
        const int64_t day = 24 * 3600 * 1000;
        // The store is given the hash of a token, while the client later presents the token
        // itself. With a lifetime of two days, the one dated three days back must be refused and
        // the one dated a day back accepted.
        ASSERT_TRUE(
            server::insert_token(*store, server::secret_hash(idle), id, "", server::now_ms() - 3 * day));
        ASSERT_TRUE(
            server::insert_token(*store, server::secret_hash(recent), id, "", server::now_ms() - day));
    }
    auto c = server.client();
    EXPECT_EQ(c.Get("/api/auth/verify", bearer(idle))->status, 401);
    EXPECT_EQ(c.Get("/api/auth/verify", bearer(recent))->status, 200);
}

// All 25 requests come from the loopback address and count together. The limit must be below 25
// for any to be refused, and exactly those beyond it must be.
TEST(ServerOneClick, StartingCodesIsLimitedPerAddress) {
    RunningServer server;
    auto c = server.client();
    int refused = 0;
    for (int i = 0; i < 25; ++i)
        refused += c.Post("/api/app-auth/start", "", "application/json")->status == 429;
    EXPECT_EQ(refused, 25 - static_cast<int>(server::kCodeStartsPerMinute));
}

} // namespace
} // namespace cadenza::test
