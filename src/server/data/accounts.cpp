/*
 * Reads and writes the rows of users and of their sign-in tokens, each function holding the
 * store's lock from its first statement to its last. Everything that returns an account goes
 * through one row reader, which counts on a fixed column order. A step without a row can mean no
 * match or a failure, so the statement's status is looked at before an empty answer is given. A
 * token enters by insert_token and is then checked by account_by_token_hash, which also deletes it
 * when idle or notes its use.
 */
#include "server/data/accounts.hpp"

namespace cadenza::server {

namespace {

// read_account takes these by position. A change here must also reach that function and the join
// in account_by_token_hash, which spells the same list out with a table prefix.
constexpr const char* kAccountColumns = "id, name, library_access, quota_bytes, read_only, grace_until";

// The account in the row's columns from `first` on, in kAccountColumns' order.
Account read_account(const Stmt& s, int first = 0) {
    Account a;
    a.id = s.integer(first);
    a.name = s.text(first + 1);
    a.library_access = s.integer(first + 2) != 0;
    a.quota_bytes = s.integer(first + 3);
    a.read_only = s.integer(first + 4) != 0;
    // NULL stays an unset optional, distinct from a stored empty text.
    if (!s.is_null(first + 5)) a.grace_until = s.text(first + 5);
    return a;
}

// `rest` is joined straight onto the last column name, so it must begin with a space or a comma.
std::string select_accounts(const char* rest) {
    return std::string("SELECT ") + kAccountColumns + rest;
}

} // namespace

Status insert_account(Store& store, const NewAccountRow& row) {
    Locked g(store.lock);
    {
        // Looked up first so that a taken name gets a readable message. The lock is held through
        // the insert, so no other thread that takes it can add the name in between.
        Stmt exists(store, "SELECT 1 FROM users WHERE name = ?");
        exists.bind(1, row.name);
        if (exists.step()) return fail_message("l'utente esiste già: " + row.name);
        if (auto st = exists.status(); !st) return st;
    }
    // read_only and grace_until are not named, so a new row gets the table's defaults for them.
    Stmt insert(store,
                "INSERT INTO users(name, password_hash, library_access, quota_bytes) VALUES(?, ?, ?, ?)");
    insert.bind(1, row.name)
        .bind(2, row.password_hash)
        .bind(3, int64_t(row.library_access))
        .bind(4, row.quota_bytes);
    return insert.run();
}

Result<std::optional<AccountRow>> account_row_by_name(Store& store, std::string_view name) {
    Locked g(store.lock);
    Stmt s(store, select_accounts(", password_hash FROM users WHERE name = ?").c_str());
    s.bind(1, name);
    // The account fills columns 0 to 5, which puts the password hash at 6.
    if (s.step()) return std::optional<AccountRow>(AccountRow{read_account(s), s.text(6)});
    if (auto st = s.status(); !st) return fail(st.error());
    return std::optional<AccountRow>();
}

Result<std::optional<Account>> account_row_by_id(Store& store, int64_t id) {
    Locked g(store.lock);
    Stmt s(store, select_accounts(" FROM users WHERE id = ?").c_str());
    s.bind(1, id);
    if (s.step()) return std::optional<Account>(read_account(s));
    if (auto st = s.status(); !st) return fail(st.error());
    return std::optional<Account>();
}

Result<std::vector<Account>> all_accounts(Store& store) {
    Locked g(store.lock);
    Stmt s(store, select_accounts(" FROM users ORDER BY name").c_str());
    std::vector<Account> out;
    while (s.step())
        out.push_back(read_account(s));
    if (auto st = s.status(); !st) return fail(st.error());
    return out;
}

Status update_account(Store& store, std::string_view name, const AccountUpdate& update) {
    Locked g(store.lock);
    Stmt find(store, "SELECT id FROM users WHERE name = ?");
    find.bind(1, name);
    if (!find.step()) {
        if (auto s = find.status(); !s) return s;
        return fail_message("utente sconosciuto: " + std::string(name));
    }
    const int64_t id = find.integer(0);
    // Binds the value first and the id second, so each statement passed in must have its
    // placeholders in that order. Fields left unset are skipped: an update with none set still
    // succeeds once the name is found.
    auto set = [&](const char* sql, auto value) -> Status {
        Stmt s(store, sql);
        s.bind(1, value).bind(2, id);
        return s.run();
    };
    if (update.library_access)
        if (auto s = set("UPDATE users SET library_access = ? WHERE id = ?", int64_t(*update.library_access));
            !s)
            return s;
    if (update.quota_bytes)
        if (auto s = set("UPDATE users SET quota_bytes = ? WHERE id = ?", *update.quota_bytes); !s) return s;
    if (update.read_only)
        if (auto s = set("UPDATE users SET read_only = ? WHERE id = ?", int64_t(*update.read_only)); !s)
            return s;
    if (update.grace_until)
        if (auto s =
                set("UPDATE users SET grace_until = ? WHERE id = ?", std::string_view(*update.grace_until));
            !s)
            return s;
    return {};
}

Result<bool> delete_account(Store& store, int64_t id) {
    Locked g(store.lock);
    // The foreign keys take every row of the account with it.
    Stmt s(store, "DELETE FROM users WHERE id = ?");
    s.bind(1, id);
    if (auto st = s.run(); !st) return fail(st.error());
    // Read while the lock is held, so that the count is this statement's and not another thread's.
    return changes(store) > 0;
}

// Both changes share one transaction. Otherwise a failure between them could leave the new
// password in place with the old sign-ins still working.
Status replace_password(Store& store, int64_t id, std::string_view password_hash) {
    Locked g(store.lock);
    // IMMEDIATE claims the write lock at once, so a busy database shows here, before anything has
    // changed.
    if (auto st = exec(store, "BEGIN IMMEDIATE"); !st) return st;
    Stmt set(store, "UPDATE users SET password_hash = ? WHERE id = ?");
    set.bind(1, password_hash).bind(2, id);
    Stmt revoke(store, "DELETE FROM tokens WHERE user_id = ?");
    revoke.bind(1, id);
    // The caller gets the error that stopped the work; the rollback's own result is dropped so
    // that it cannot replace it.
    if (auto st = set.run(); !st) {
        (void)exec(store, "ROLLBACK");
        return st;
    }
    if (auto st = revoke.run(); !st) {
        (void)exec(store, "ROLLBACK");
        return st;
    }
    return exec(store, "COMMIT");
}

Status insert_token(Store& store, std::string_view hash, int64_t user_id, std::string_view label,
                    int64_t now) {
    Locked g(store.lock);
    Stmt s(store, "INSERT INTO tokens(hash, user_id, created, last_used, label) VALUES(?, ?, ?, ?, ?)");
    // Creation counts as the first use, so the idle time runs from `now`.
    s.bind(1, hash).bind(2, user_id).bind(3, now).bind(4, now).bind(5, label);
    if (auto st = s.run(); !st) return st;
    // Ranks by creation, not by use: with 100 tokens kept, the 101st pushes out the one created
    // first, even if that one is in daily use. The rowid settles equal times.
    Stmt prune(store, "DELETE FROM tokens WHERE user_id = ?1 AND rowid NOT IN (SELECT rowid FROM tokens "
                      "WHERE user_id = ?1 ORDER BY created DESC, rowid DESC LIMIT ?2)");
    prune.bind(1, user_id).bind(2, kMaxTokensPerAccount);
    return prune.run();
}

Result<std::optional<Account>> account_by_token_hash(Store& store, std::string_view hash, int64_t now,
                                                     int64_t ttl_ms) {
    Locked g(store.lock);
    // A token without a last use is judged by its creation. The token's two columns come first, so
    // the account's start at index 2.
    Stmt s(store, "SELECT t.rowid, COALESCE(t.last_used, t.created), u.id, u.name, u.library_access, "
                  "u.quota_bytes, u.read_only, u.grace_until "
                  "FROM tokens t JOIN users u ON u.id = t.user_id WHERE t.hash = ?");
    s.bind(1, hash);
    if (!s.step()) {
        if (auto st = s.status(); !st) return fail(st.error());
        return std::optional<Account>();
    }
    const int64_t token_id = s.integer(0);
    const int64_t last_used = s.integer(1);
    auto account = read_account(s, 2);
    // With `now` 5000 and `ttl_ms` 1000, a last use at 4000 still signs in and one at 3999 is
    // deleted.
    if (last_used < now - ttl_ms) {
        Stmt drop(store, "DELETE FROM tokens WHERE rowid = ?");
        drop.bind(1, token_id);
        if (auto st = drop.run(); !st) return fail(st.error());
        return std::optional<Account>();
    }
    // A use 59 minutes after the stored one writes nothing, one 61 minutes after does. The stored
    // time can thus trail the real one by an hour, and a `ttl_ms` below that would end tokens in
    // steady use.
    if (last_used < now - kTokenUseResolutionMs) {
        Stmt touch(store, "UPDATE tokens SET last_used = ? WHERE rowid = ?");
        touch.bind(1, now).bind(2, token_id);
        if (auto st = touch.run(); !st) return fail(st.error());
    }
    return std::optional<Account>(std::move(account));
}

Result<std::vector<TokenRow>> tokens_of(Store& store, int64_t user_id) {
    Locked g(store.lock);
    Stmt s(store, "SELECT rowid, label, created, COALESCE(last_used, created) FROM tokens WHERE user_id = ? "
                  "ORDER BY created, rowid");
    s.bind(1, user_id);
    std::vector<TokenRow> out;
    while (s.step())
        out.push_back(TokenRow{s.integer(0), s.text(1), s.integer(2), s.integer(3)});
    if (auto st = s.status(); !st) return fail(st.error());
    return out;
}

// The rowid given out by tokens_of is the id taken here. Matching the account too means that
// another account's token id deletes nothing and gives false.
Result<bool> delete_token(Store& store, int64_t user_id, int64_t token_id) {
    Locked g(store.lock);
    Stmt s(store, "DELETE FROM tokens WHERE user_id = ? AND rowid = ?");
    s.bind(1, user_id).bind(2, token_id);
    if (auto st = s.run(); !st) return fail(st.error());
    return changes(store) > 0;
}

Result<int64_t> delete_tokens(Store& store, int64_t user_id) {
    Locked g(store.lock);
    Stmt s(store, "DELETE FROM tokens WHERE user_id = ?");
    s.bind(1, user_id);
    if (auto st = s.run(); !st) return fail(st.error());
    return changes(store);
}

} // namespace cadenza::server
