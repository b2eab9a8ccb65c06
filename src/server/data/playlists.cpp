/*
 * Stores an account's playlists as rows in `playlists` and their songs as rows in
 * `playlist_tracks`. Each public function takes the store's lock once and keeps it to its end,
 * while the helpers in the unnamed namespace rely on it being held. The lock is a plain mutex, so
 * a public function must not call another one: it would block on itself. Statements filter by
 * `user_id` throughout, because a playlist id is unique only within its account. Expected refusals
 * come back as `PlaylistWrite` values.
 */
#include "server/data/playlists.hpp"

#include "server/data/limits.hpp"

namespace cadenza::server {

namespace {

// Appends to `p.tracks`, so `p` must come with its id set and its list empty. Positions may have
// gaps after removals; only their order counts.
Status read_tracks(Store& store, int64_t user_id, Playlist& p) {
    Stmt t(store,
           "SELECT track_id FROM playlist_tracks WHERE user_id = ? AND playlist_id = ? ORDER BY position");
    t.bind(1, user_id).bind(2, p.id);
    while (t.step())
        p.tracks.push_back(t.text(0));
    return t.status();
}

bool exists(Store& store, int64_t user_id, const std::string& id) {
    Stmt s(store, "SELECT 1 FROM playlists WHERE user_id = ? AND id = ?");
    s.bind(1, user_id).bind(2, id);
    return s.step();
}

// `sql` must take the account as its first parameter and, when `id` is given, the playlist as its
// second.
Result<int64_t> count(Store& store, const char* sql, int64_t user_id, const std::string* id = nullptr) {
    Stmt s(store, sql);
    s.bind(1, user_id);
    if (id) s.bind(2, *id);
    // A failed step also leaves 0 here, so the status is checked before the number is used;
    // otherwise a failed count would pass for an empty account and slip under the limit.
    const int64_t n = s.step() ? s.integer(0) : 0;
    if (auto st = s.status(); !st) return fail(st.error());
    return n;
}

} // namespace

Result<std::vector<Playlist>> playlists_of(Store& store, int64_t user_id) {
    Locked g(store.lock);
    Stmt s(store, "SELECT id, title, description FROM playlists WHERE user_id = ? ORDER BY created, rowid");
    s.bind(1, user_id);
    std::vector<Playlist> out;
    while (s.step())
        out.push_back(Playlist{s.text(0), s.text(1), s.text(2), {}});
    if (auto st = s.status(); !st) return fail(st.error());
    // One more query per playlist, so 20 playlists take 21 statements, all under the same lock so
    // that no other holder can change the tracks in between.
    for (auto& p : out)
        if (auto st = read_tracks(store, user_id, p); !st) return fail(st.error());
    return out;
}

Result<bool> playlist_exists(Store& store, int64_t user_id, const std::string& id) {
    Locked g(store.lock);
    return exists(store, user_id, id);
}

Result<std::optional<Playlist>> playlist_by_id(Store& store, int64_t user_id, const std::string& id) {
    Locked g(store.lock);
    Stmt s(store, "SELECT id, title, description FROM playlists WHERE user_id = ? AND id = ?");
    s.bind(1, user_id).bind(2, id);
    if (!s.step()) {
        // `step` answers false both for no row and for a failure; only the status tells a missing
        // playlist from an error.
        if (auto st = s.status(); !st) return fail(st.error());
        return std::optional<Playlist>();
    }
    Playlist p{s.text(0), s.text(1), s.text(2), {}};
    if (auto st = read_tracks(store, user_id, p); !st) return fail(st.error());
    return std::optional<Playlist>(std::move(p));
}

Result<PlaylistWrite> insert_playlist(Store& store, int64_t user_id, const Playlist& playlist, int64_t now) {
    Locked g(store.lock);
    // The count and the insert share one hold of the lock, so two requests cannot both take the
    // last free place.
    auto n = count(store, "SELECT COUNT(*) FROM playlists WHERE user_id = ?", user_id);
    if (!n) return fail(n.error());
    if (*n >= kMaxPlaylistsPerAccount) return PlaylistWrite::Full;
    Stmt s(store, "INSERT INTO playlists(user_id, id, title, description, created) VALUES(?, ?, ?, ?, ?)");
    s.bind(1, user_id)
        .bind(2, playlist.id)
        .bind(3, playlist.title)
        .bind(4, playlist.description)
        .bind(5, now);
    if (auto st = s.run(); !st) return fail(st.error());
    return PlaylistWrite::Done;
}

Result<PlaylistWrite> update_playlist_text(Store& store, int64_t user_id, const std::string& id,
                                           const std::string& title, const std::string& description) {
    Locked g(store.lock);
    Stmt s(store, "UPDATE playlists SET title = ?, description = ? WHERE user_id = ? AND id = ?");
    s.bind(1, title).bind(2, description).bind(3, user_id).bind(4, id);
    if (auto st = s.run(); !st) return fail(st.error());
    // SQLite counts the rows matched, even when the new text equals the old, so 0 means there is
    // no such playlist.
    return changes(store) == 0 ? PlaylistWrite::Missing : PlaylistWrite::Done;
}

Result<PlaylistWrite> delete_playlist_row(Store& store, int64_t user_id, const std::string& id) {
    Locked g(store.lock);
    Stmt s(store, "DELETE FROM playlists WHERE user_id = ? AND id = ?");
    s.bind(1, user_id).bind(2, id);
    if (auto st = s.run(); !st) return fail(st.error());
    return changes(store) == 0 ? PlaylistWrite::Missing : PlaylistWrite::Done;
}

Result<PlaylistWrite> append_playlist_track(Store& store, int64_t user_id, const std::string& id,
                                            const std::string& track_id) {
    Locked g(store.lock);
    // OR IGNORE does not cover foreign keys, so without this check a missing playlist would end as
    // a database error.
    if (!exists(store, user_id, id)) return PlaylistWrite::Missing;
    auto n = count(store, "SELECT COUNT(*) FROM playlist_tracks WHERE user_id = ? AND playlist_id = ?",
                   user_id, &id);
    if (!n) return fail(n.error());
    // Checked before the insert, so a full playlist answers Full even for a track it already
    // holds.
    if (*n >= kMaxTracksPerPlaylist) return PlaylistWrite::Full;
    // The new position is the highest plus one: 1 in an empty playlist, 4 after 1 and 3. A track
    // already there hits the primary key and keeps its place.
    Stmt s(store, "INSERT OR IGNORE INTO playlist_tracks(user_id, playlist_id, position, track_id) "
                  "VALUES(?1, ?2, (SELECT COALESCE(MAX(position), 0) + 1 FROM playlist_tracks "
                  "WHERE user_id = ?1 AND playlist_id = ?2), ?3)");
    s.bind(1, user_id).bind(2, id).bind(3, track_id);
    if (auto st = s.run(); !st) return fail(st.error());
    return PlaylistWrite::Done;
}

Result<PlaylistWrite> remove_playlist_track(Store& store, int64_t user_id, const std::string& id,
                                            const std::string& track_id) {
    Locked g(store.lock);
    if (!exists(store, user_id, id)) return PlaylistWrite::Missing;
    Stmt s(store, "DELETE FROM playlist_tracks WHERE user_id = ? AND playlist_id = ? AND track_id = ?");
    s.bind(1, user_id).bind(2, id).bind(3, track_id);
    if (auto st = s.run(); !st) return fail(st.error());
    // Done also when the track was not in the playlist.
    return PlaylistWrite::Done;
}

} // namespace cadenza::server
