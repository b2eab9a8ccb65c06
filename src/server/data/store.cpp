#include "server/data/store.hpp"

#include <sqlite3.h>

#include <chrono>
#include <iterator>
#include <string>

namespace cadenza::server {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users(
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    library_access INTEGER NOT NULL DEFAULT 1,
    quota_bytes INTEGER NOT NULL,
    read_only INTEGER NOT NULL DEFAULT 0,
    grace_until TEXT
);
CREATE TABLE IF NOT EXISTS tokens(
    hash TEXT PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS tracks(
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    id TEXT NOT NULL,
    rel_path TEXT NOT NULL,
    size INTEGER NOT NULL,
    mtime INTEGER NOT NULL,
    sort_key TEXT NOT NULL,
    dto TEXT NOT NULL,
    PRIMARY KEY(user_id, id)
);
CREATE UNIQUE INDEX IF NOT EXISTS tracks_by_path ON tracks(user_id, rel_path);
CREATE INDEX IF NOT EXISTS tracks_in_order ON tracks(user_id, sort_key, rel_path);
CREATE TABLE IF NOT EXISTS playlists(
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    id TEXT NOT NULL,
    title TEXT NOT NULL,
    description TEXT NOT NULL,
    created INTEGER NOT NULL,
    PRIMARY KEY(user_id, id)
);
CREATE TABLE IF NOT EXISTS playlist_tracks(
    user_id INTEGER NOT NULL,
    playlist_id TEXT NOT NULL,
    position INTEGER NOT NULL,
    track_id TEXT NOT NULL,
    PRIMARY KEY(user_id, playlist_id, track_id),
    FOREIGN KEY(user_id, playlist_id) REFERENCES playlists(user_id, id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS favorites(
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    track_id TEXT NOT NULL,
    added INTEGER NOT NULL,
    PRIMARY KEY(user_id, track_id)
);
CREATE TABLE IF NOT EXISTS listens(
    id INTEGER PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    track_id TEXT NOT NULL,
    at INTEGER NOT NULL,
    item TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS listens_by_user ON listens(user_id, at);
CREATE TABLE IF NOT EXISTS devices(
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    id TEXT NOT NULL,
    name TEXT NOT NULL,
    platform TEXT NOT NULL,
    last_seen INTEGER NOT NULL,
    PRIMARY KEY(user_id, id)
);
CREATE TABLE IF NOT EXISTS codes(
    hash TEXT PRIMARY KEY,
    user_id INTEGER REFERENCES users(id) ON DELETE CASCADE,
    expires INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS releases(
    product TEXT PRIMARY KEY,
    version TEXT NOT NULL,
    url TEXT NOT NULL,
    notes TEXT NOT NULL
);
)sql";

// Changes to the tables of stores made by earlier versions, applied in order once
// each: `PRAGMA user_version` counts the ones a store has. The tables above keep
// their first form, so a new store and an old one reach the same shape this way.
constexpr const char* kMigrations[] = {
    // The audio format each track's content was read as, for the Content-Type of
    // its stream; NULL for the tracks indexed before formats were kept.
    "ALTER TABLE tracks ADD COLUMN format TEXT;",
    // Sign-ins: when each token was last used (tokens idle too long expire), the
    // client that asked for it, and the account's tokens found without a scan.
    "ALTER TABLE tokens ADD COLUMN last_used INTEGER;"
    "ALTER TABLE tokens ADD COLUMN label TEXT NOT NULL DEFAULT '';"
    "CREATE INDEX tokens_by_user ON tokens(user_id, created);",
    // The statistics count each track's listens and find its latest one from the
    // index alone.
    "CREATE INDEX listens_by_track ON listens(user_id, track_id, at);",
    // One-click sign-in: the approval page is reached by an id of its own, so the
    // link never carries the code the program polls with. Codes made before have
    // none and simply expire.
    "ALTER TABLE codes ADD COLUMN approval TEXT;"
    "CREATE UNIQUE INDEX codes_by_approval ON codes(approval);",
    // The devices of an account by how recently each was seen, for keeping the
    // most recent ones.
    "CREATE INDEX devices_by_seen ON devices(user_id, last_seen);",
};

AppError db_error(sqlite3* db, std::string_view what) {
    return AppError::message("errore del database (" + std::string(what) + "): " + sqlite3_errmsg(db));
}

Status migrate(Store& store) {
    int64_t version = 0;
    {
        Stmt s(store, "PRAGMA user_version");
        if (s.step()) version = s.integer(0);
        if (auto st = s.status(); !st) return st;
    }
    constexpr auto count = static_cast<int64_t>(std::size(kMigrations));
    for (int64_t next = version; next < count; ++next) {
        // The step and the new version land together or not at all. The version is
        // our own counter, never outside input.
        const std::string sql = std::string("BEGIN IMMEDIATE; ") + kMigrations[next] +
                                " PRAGMA user_version = " + std::to_string(next + 1) + "; COMMIT;";
        if (auto st = exec(store, sql.c_str()); !st) {
            (void)exec(store, "ROLLBACK");
            return st;
        }
    }
    return {};
}

} // namespace

Store::~Store() {
    if (reader) sqlite3_close_v2(reader);
    if (db) sqlite3_close_v2(db);
}

std::filesystem::path music_root(const Store& store) {
    return store.data_dir / "music";
}
std::filesystem::path covers_dir(const Store& store) {
    return store.data_dir / "covers";
}
std::filesystem::path temp_dir(const Store& store) {
    return store.data_dir / "tmp";
}

Result<StorePtr> open_store(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir / "music", ec);
    if (!ec) std::filesystem::create_directories(data_dir / "covers", ec);
    if (!ec) std::filesystem::create_directories(data_dir / "tmp", ec);
    if (ec) return fail(AppError::io("impossibile creare la cartella dei dati: " + ec.message()));
    auto store = std::make_unique<Store>();
    store->data_dir = std::filesystem::absolute(data_dir, ec);
    if (ec) store->data_dir = data_dir;
    const auto path = (store->data_dir / "cadenza.db").string();
    if (sqlite3_open_v2(path.c_str(), &store->db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        return fail(db_error(store->db, "apertura"));
    }
    sqlite3_busy_timeout(store->db, 5000);
    // FULL: a commit is on disk before the request that made it is answered, so a
    // token handed out or an approval told "done" survives a power cut.
    if (auto s = exec(*store, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;");
        !s)
        return fail(s.error());
    if (auto s = exec(*store, kSchema); !s) return fail(s.error());
    if (auto s = migrate(*store); !s) return fail(s.error());
    if (sqlite3_open_v2(path.c_str(), &store->reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK)
        return fail(db_error(store->reader, "apertura in lettura"));
    sqlite3_busy_timeout(store->reader, 5000);
    return store;
}

Status exec(Store& store, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(store.db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : "errore sconosciuto";
        sqlite3_free(message);
        return fail_message("errore del database: " + text);
    }
    return {};
}

int64_t changes(Store& store) {
    return sqlite3_changes64(store.db);
}

int64_t last_insert_id(Store& store) {
    return sqlite3_last_insert_rowid(store.db);
}

Stmt::Stmt(Store& store, const char* sql) : db_(store.db) {
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
        error_ = db_error(db_, "preparazione").display();
        stmt_ = nullptr;
    }
}

Stmt::Stmt(Store& store, const char* sql, OnReader) : db_(store.reader) {
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
        error_ = db_error(db_, "preparazione").display();
        stmt_ = nullptr;
    }
}

Stmt::~Stmt() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Stmt& Stmt::bind(int index, std::string_view text) {
    if (stmt_) sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}

Stmt& Stmt::bind(int index, int64_t number) {
    if (stmt_) sqlite3_bind_int64(stmt_, index, number);
    return *this;
}

Stmt& Stmt::bind_null(int index) {
    if (stmt_) sqlite3_bind_null(stmt_, index);
    return *this;
}

bool Stmt::step() {
    if (!stmt_ || error_) return false;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) error_ = db_error(db_, "esecuzione").display();
    return false;
}

Status Stmt::run() {
    while (step()) {
    }
    return status();
}

void Stmt::reset() {
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

Status Stmt::status() const {
    if (error_) return fail_message(*error_);
    return {};
}

int64_t Stmt::integer(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::string Stmt::text(int column) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
}

bool Stmt::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

bool Stmt::type_is_text(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_TEXT;
}

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace cadenza::server
