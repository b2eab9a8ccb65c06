/*
 * Keeps one row per product, the table's primary key: publishing replaces that row, and reading
 * answers it or an empty optional.
 */
#include "server/data/releases.hpp"

namespace cadenza::server {

Result<std::optional<Release>> latest_release_of(Store& store, const std::string& product) {
    Locked g(store.lock);
    Stmt s(store, "SELECT version, url, notes FROM releases WHERE product = ?");
    s.bind(1, product);
    if (s.step()) return std::optional<Release>(Release{product, s.text(0), s.text(1), s.text(2)});
    if (auto st = s.status(); !st) return fail(st.error());
    return std::optional<Release>();
}

Status publish_release(Store& store, const Release& release) {
    Locked g(store.lock);
    // Versions are not compared: publishing 1.2 after 1.3 leaves 1.2 as the latest.
    Stmt s(store, "INSERT INTO releases(product, version, url, notes) VALUES(?, ?, ?, ?) "
                  "ON CONFLICT(product) DO UPDATE SET version = excluded.version, url = excluded.url, "
                  "notes = excluded.notes");
    s.bind(1, release.product).bind(2, release.version).bind(3, release.url).bind(4, release.notes);
    return s.run();
}

} // namespace cadenza::server
