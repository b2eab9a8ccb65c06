/*
 * Carries a sign-in code through its states by its user_id: NULL while it waits, an account once
 * approve_code sets it, and no row after take_approved_code. The two lookups differ in the hash
 * they match and share one reader of the result. Approving and taking test their condition within
 * the statement that makes the change, so of two callers at once only one gets true.
 */
#include "server/data/codes.hpp"

namespace cadenza::server {

namespace {

// Expects user_id in column 0 and expires in column 1.
Result<CodeRow> read(Stmt& s, int64_t now) {
    if (!s.step()) {
        if (auto st = s.status(); !st) return fail(st.error());
        return CodeRow{};
    }
    // The purge and approve_code use the same bound: a code expiring at 100 still counts at 100
    // and is missing at 101.
    if (s.integer(1) < now) return CodeRow{};
    if (s.is_null(0)) return CodeRow{CodeState::Pending, 0};
    return CodeRow{CodeState::Approved, s.integer(0)};
}

} // namespace

Status insert_code(Store& store, std::string_view poll_hash, std::string_view approval_hash, int64_t expires,
                   int64_t now) {
    Locked g(store.lock);
    Stmt purge(store, "DELETE FROM codes WHERE expires < ?");
    purge.bind(1, now);
    if (auto st = purge.run(); !st) return st;
    Stmt s(store, "INSERT INTO codes(hash, approval, user_id, expires) VALUES(?, ?, NULL, ?)");
    s.bind(1, poll_hash).bind(2, approval_hash).bind(3, expires);
    return s.run();
}

Result<CodeRow> code_by_poll_hash(Store& store, std::string_view poll_hash, int64_t now) {
    Locked g(store.lock);
    Stmt s(store, "SELECT user_id, expires FROM codes WHERE hash = ?");
    s.bind(1, poll_hash);
    return read(s, now);
}

Result<CodeRow> code_by_page_hash(Store& store, std::string_view hash, int64_t now) {
    Locked g(store.lock);
    Stmt s(store, "SELECT user_id, expires FROM codes WHERE approval = ?1 OR hash = ?1");
    s.bind(1, hash);
    return read(s, now);
}

Result<bool> approve_code(Store& store, std::string_view page_hash, int64_t user_id, int64_t now) {
    Locked g(store.lock);
    Stmt s(store, "UPDATE codes SET user_id = ?1 WHERE (approval = ?2 OR hash = ?2) AND user_id IS NULL "
                  "AND expires >= ?3");
    s.bind(1, user_id).bind(2, page_hash).bind(3, now);
    if (auto st = s.run(); !st) return fail(st.error());
    return changes(store) == 1;
}

Result<bool> take_approved_code(Store& store, std::string_view poll_hash) {
    Locked g(store.lock);
    Stmt s(store, "DELETE FROM codes WHERE hash = ? AND user_id IS NOT NULL");
    s.bind(1, poll_hash);
    if (auto st = s.run(); !st) return fail(st.error());
    return changes(store) == 1;
}

} // namespace cadenza::server
