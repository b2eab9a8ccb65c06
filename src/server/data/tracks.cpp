/*
 * Keeps the index of each account's music files in `tracks`, one row per file with its path, size,
 * time and ready-made JSON. `indexed_files` gives what is recorded, `update_index` applies a batch
 * of removals and additions, and `insert_track` adds a single file. The remaining functions answer
 * lookups by id or the whole list. Each public function takes the store's lock itself, so none may
 * call another.
 */
#include "server/data/tracks.hpp"

namespace cadenza::server {

namespace {

// A row whose id or path the account already has is skipped without an error, leaving the old one
// untouched. The caller holds the lock.
Status insert_row(Store& store, int64_t user_id, const TrackRow& row) {
    Stmt s(store, "INSERT OR IGNORE INTO tracks(user_id, id, rel_path, size, mtime, sort_key, dto, format) "
                  "VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
    s.bind(1, user_id).bind(2, row.id).bind(3, row.rel_path).bind(4, row.size).bind(5, row.mtime);
    s.bind(6, row.sort_key).bind(7, row.dto).bind(8, row.format);
    return s.run();
}

} // namespace

Result<std::map<std::string, IndexedFile>> indexed_files(Store& store, int64_t user_id) {
    std::map<std::string, IndexedFile> out;
    Locked g(store.lock);
    Stmt s(store, "SELECT rel_path, id, size, mtime FROM tracks WHERE user_id = ?");
    s.bind(1, user_id);
    while (s.step())
        out[s.text(0)] = IndexedFile{s.text(1), s.integer(2), s.integer(3)};
    if (auto st = s.status(); !st) return fail(st.error());
    return out;
}

Status update_index(Store& store, int64_t user_id, const std::vector<std::string>& vanished,
                    const std::vector<TrackRow>& fresh) {
    Locked g(store.lock);
    // One transaction for the whole batch, so a failed row leaves the index as it was. IMMEDIATE
    // claims the write lock before anything is changed.
    if (auto st = exec(store, "BEGIN IMMEDIATE"); !st) return st;
    auto rollback = [&](Status st) {
        (void)exec(store, "ROLLBACK");
        return st;
    };
    // Removals come first: a fresh row with the id or path of a vanished one would otherwise be
    // ignored as a duplicate, and the removal would then leave neither.
    for (const auto& rel : vanished) {
        Stmt del(store, "DELETE FROM tracks WHERE user_id = ? AND rel_path = ?");
        del.bind(1, user_id).bind(2, rel);
        if (auto st = del.run(); !st) return rollback(st);
    }
    for (const auto& row : fresh)
        if (auto st = insert_row(store, user_id, row); !st) return rollback(st);
    return exec(store, "COMMIT");
}

Result<bool> insert_track(Store& store, int64_t user_id, const TrackRow& row) {
    Locked g(store.lock);
    if (auto st = insert_row(store, user_id, row); !st) return fail(st.error());
    // False when the insert was ignored, the id or path being taken.
    return changes(store) > 0;
}

Result<std::string> track_list_json(Store& store, int64_t user_id) {
    Locked g(store.lock);
    Stmt s(store, "SELECT dto FROM tracks WHERE user_id = ? ORDER BY sort_key, rel_path");
    s.bind(1, user_id);
    // Each `dto` is pasted in as it is, so it must already be valid JSON. No tracks give `[]`.
    std::string out = "[";
    bool first = true;
    while (s.step()) {
        if (!first) out += ',';
        first = false;
        out += s.text(0);
    }
    if (auto st = s.status(); !st) return fail(st.error());
    out += ']';
    return out;
}

Result<std::optional<std::string>> track_json(Store& store, int64_t user_id, std::string_view id) {
    Locked g(store.lock);
    Stmt s(store, "SELECT dto FROM tracks WHERE user_id = ? AND id = ?");
    s.bind(1, user_id).bind(2, id);
    if (s.step()) return std::optional<std::string>(s.text(0));
    if (auto st = s.status(); !st) return fail(st.error());
    return std::optional<std::string>();
}

Result<bool> has_track(Store& store, int64_t user_id, std::string_view id) {
    Locked g(store.lock);
    Stmt s(store, "SELECT 1 FROM tracks WHERE user_id = ? AND id = ?");
    s.bind(1, user_id).bind(2, id);
    const bool found = s.step();
    if (auto st = s.status(); !st) return fail(st.error());
    return found;
}

Result<std::optional<TrackLocation>> track_location(Store& store, int64_t user_id, std::string_view id) {
    Locked g(store.lock);
    Stmt s(store, "SELECT rel_path, format FROM tracks WHERE user_id = ? AND id = ?");
    s.bind(1, user_id).bind(2, id);
    if (s.step()) {
        TrackLocation at{s.text(0), std::nullopt};
        // `text` turns NULL into an empty string, so NULL is tested first to keep an unknown
        // format as `nullopt`.
        if (!s.is_null(1)) at.format = s.text(1);
        return std::optional<TrackLocation>(std::move(at));
    }
    if (auto st = s.status(); !st) return fail(st.error());
    return std::optional<TrackLocation>();
}

} // namespace cadenza::server
