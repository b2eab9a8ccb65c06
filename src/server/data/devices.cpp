/*
 * Upserts one row per account and device id, then trims the account to its cap, under one hold of
 * the lock.
 */
#include "server/data/devices.hpp"

#include "server/data/limits.hpp"

namespace cadenza::server {

Status remember_device(Store& store, DeviceRow device) {
    // The id is cut before it serves as the conflict key, so two ids that shorten to the same text
    // share one row.
    cut_utf8(device.id, kMaxStoredText);
    cut_utf8(device.name, kMaxStoredText);
    cut_utf8(device.platform, kMaxStoredText);
    Locked g(store.lock);
    Stmt s(store,
           "INSERT INTO devices(user_id, id, name, platform, last_seen) VALUES(?, ?, ?, ?, ?) "
           "ON CONFLICT(user_id, id) DO UPDATE SET name = excluded.name, platform = excluded.platform, "
           "last_seen = excluded.last_seen");
    s.bind(1, device.user_id)
        .bind(2, device.id)
        .bind(3, device.name)
        .bind(4, device.platform)
        .bind(5, device.last_seen);
    if (auto st = s.run(); !st) return st;
    // Runs after the upsert, so the new device is ranked too.
    Stmt prune(store, "DELETE FROM devices WHERE user_id = ?1 AND id NOT IN (SELECT id FROM devices "
                      "WHERE user_id = ?1 ORDER BY last_seen DESC, rowid DESC LIMIT ?2)");
    prune.bind(1, device.user_id).bind(2, kMaxDevicesPerAccount);
    return prune.run();
}

} // namespace cadenza::server
