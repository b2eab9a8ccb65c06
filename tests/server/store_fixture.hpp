#pragma once
// What the server tests share: reading files and JSON answers, the server's store
// opened beside it, and two signed-in accounts with a timer of the one's
// requests while the other's run.

#include "base/json.hpp"
#include "running_server.hpp"
#include "server/data/accounts.hpp"
#include "server/data/listens.hpp"
#include "server/data/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace cadenza::test {

using Clock = std::chrono::steady_clock;

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline JsonDoc parsed(const httplib::Result& res) {
    EXPECT_TRUE(res);
    auto doc = parse_json(res ? res->body : "null");
    EXPECT_TRUE(doc) << (res ? res->body.substr(0, 200) : "");
    return doc ? std::move(*doc) : JsonDoc();
}

inline std::string text(const JsonValue& v, const char* key) {
    const auto* m = find_member(v, key);
    return m && m->IsString() ? std::string(as_view(*m)) : std::string("<none>");
}

inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The server's store, opened beside the running server (the write-ahead log
// lets both use it).
inline server::StorePtr store_of(const RunningServer& server) {
    auto store = server::open_store(server.data());
    EXPECT_TRUE(store) << (store ? "" : store.error().display());
    return store ? std::move(*store) : nullptr;
}

inline int64_t user_id(server::Store& store, const std::string& name) {
    auto row = server::account_row_by_name(store, name);
    EXPECT_TRUE(row && *row);
    return row && *row ? (*row)->account.id : 0;
}

// Writes listens straight into the server's database file, as an older server
// would have: nothing of the store's own opening (its migrations) runs here.
inline void insert_listens(const RunningServer& server, const std::vector<server::NewListen>& listens) {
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
inline int64_t raw_user_id(const RunningServer& server, const std::string& name) {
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

inline int64_t resident_kib(int pid) {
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

} // namespace cadenza::test
