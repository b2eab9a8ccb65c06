#pragma once
// The server's store: one SQLite database in the data folder (write-ahead log,
// one connection) holding accounts, token hashes, the index of each account's
// tracks, playlists, favorites, listens, devices, one-click codes and the
// release record. The statements on these tables live in the repositories
// beside this file (accounts, playlists, favorites, listens, devices, codes,
// releases), which answer plain records; the tracks' in the music subsystem.
//
// Threads: any thread may use the store; `Store::lock` serialises every use of
// the connection, so there is one writer at a time. Hold it through a `Locked`
// for the few statements of one operation, never across network waits. A second,
// read-only connection (`Store::reader`, serialised by `Store::read_lock`) serves
// the reads that walk much of one account's data (statistics): the write-ahead
// log lets it read while the first connection serves everyone else.

#include "base/error.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace cadenza::server {

struct Store {
    sqlite3* db = nullptr;
    std::mutex lock;
    sqlite3* reader = nullptr;
    std::mutex read_lock;
    std::filesystem::path data_dir;

    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();
};
using StorePtr = std::unique_ptr<Store>;

// Opens (creating when missing) DATA/cadenza.db and the folders beside it.
Result<StorePtr> open_store(const std::filesystem::path& data_dir);

std::filesystem::path music_root(const Store& store); // DATA/music
std::filesystem::path covers_dir(const Store& store); // DATA/covers
// DATA/tmp: files being received or prepared, never counted as anyone's music;
// whatever is left there by a stopped server is removed at the next start.
std::filesystem::path temp_dir(const Store& store);

// The connection held for one operation.
using Locked = std::lock_guard<std::mutex>;

// One prepared statement; values are always bound, never spliced into the SQL.
class Stmt {
  public:
    Stmt(Store& store, const char* sql);
    // On the read-only connection: hold `Store::read_lock`, not `Store::lock`.
    struct OnReader {};
    Stmt(Store& store, const char* sql, OnReader);
    ~Stmt();
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int index, std::string_view text);
    Stmt& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Stmt& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Stmt& bind(int index, int64_t number);
    Stmt& bind(int index, int number) { return bind(index, static_cast<int64_t>(number)); }
    Stmt& bind_null(int index);
    Stmt& bind(int index, const std::optional<std::string>& text) {
        return text ? bind(index, std::string_view(*text)) : bind_null(index);
    }

    // Steps once: true while a row is there. A failure is kept and reported by
    // `status` (and by `run`).
    bool step();
    // Steps to the end; the first failure, if any.
    Status run();
    Status status() const;
    // Ready to run again with new values (a kept failure stays).
    void reset();

    int64_t integer(int column) const;
    std::string text(int column) const;
    bool is_null(int column) const;
    bool type_is_text(int column) const;

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    std::optional<std::string> error_;
};

// Runs SQL without results (schema, BEGIN, COMMIT).
Status exec(Store& store, const char* sql);
// The rows changed by the last statement.
int64_t changes(Store& store);
// The rowid of the last row inserted.
int64_t last_insert_id(Store& store);

// Milliseconds since 1970.
int64_t now_ms();

} // namespace cadenza::server
