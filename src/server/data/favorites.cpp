/*
 * Lists, adds and removes the favorite tracks of one account, each by a single statement under the
 * store's lock, so no transaction is needed.
 */
#include "server/data/favorites.hpp"

namespace cadenza::server {

Result<std::vector<Favorite>> favorites_of(Store& store, int64_t user_id) {
    Locked g(store.lock);
    Stmt s(store, "SELECT track_id, added FROM favorites WHERE user_id = ? ORDER BY added DESC, rowid DESC");
    s.bind(1, user_id);
    std::vector<Favorite> out;
    while (s.step())
        out.push_back(Favorite{s.text(0), s.integer(1)});
    if (auto st = s.status(); !st) return fail(st.error());
    return out;
}

Status add_favorite(Store& store, int64_t user_id, const std::string& track_id, int64_t now) {
    Locked g(store.lock);
    // OR IGNORE skips a row that would break a uniqueness rule, leaving the earlier row with its
    // time.
    Stmt s(store, "INSERT OR IGNORE INTO favorites(user_id, track_id, added) VALUES(?, ?, ?)");
    s.bind(1, user_id).bind(2, track_id).bind(3, now);
    return s.run();
}

Status remove_favorite(Store& store, int64_t user_id, const std::string& track_id) {
    Locked g(store.lock);
    // Matching no row is no error.
    Stmt s(store, "DELETE FROM favorites WHERE user_id = ? AND track_id = ?");
    s.bind(1, user_id).bind(2, track_id);
    return s.run();
}

} // namespace cadenza::server
