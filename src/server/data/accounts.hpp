#pragma once
// The rows of accounts and of their sign-in tokens.
//
// Tokens are kept as hashes only. A token unused for the store's lifetime of
// tokens no longer signs in; its last use is written at most once an hour, so a
// request does not cost a write.
//
// Threads: every function takes the store's lock for its own statements.

#include "base/error.hpp"
#include "server/data/limits.hpp"
#include "server/data/store.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cadenza::server {

struct Account {
    int64_t id = 0;
    std::string name;
    bool library_access = true;
    int64_t quota_bytes = 0;
    bool read_only = false;
    std::optional<std::string> grace_until; // YYYY-MM-DD
};

// How often a token's last use is written, at most.
inline constexpr int64_t kTokenUseResolutionMs = int64_t(3600) * 1000;

struct AccountRow {
    Account account;
    std::string password_hash;
};

struct NewAccountRow {
    std::string name;
    std::string password_hash;
    bool library_access = true;
    int64_t quota_bytes = 0;
};

// Fails with a message when the name is taken.
Status insert_account(Store& store, const NewAccountRow& row);
Result<std::optional<AccountRow>> account_row_by_name(Store& store, std::string_view name);
Result<std::optional<Account>> account_row_by_id(Store& store, int64_t id);
Result<std::vector<Account>> all_accounts(Store& store);

struct AccountUpdate {
    std::optional<bool> library_access;
    std::optional<int64_t> quota_bytes;
    std::optional<bool> read_only;
    std::optional<std::string> grace_until;
};
// Fails with a message when no account has that name.
Status update_account(Store& store, std::string_view name, const AccountUpdate& update);
// The account's rows go with it (tokens, tracks, playlists, listens...); false
// when there was none.
Result<bool> delete_account(Store& store, int64_t id);
// The new password hash, and every token of the account revoked with it.
Status replace_password(Store& store, int64_t id, std::string_view password_hash);

struct TokenRow {
    int64_t id = 0;
    std::string label; // the client that signed in, when known
    int64_t created = 0;
    int64_t last_used = 0;
};

// Stores a token hash for the account, dropping its oldest beyond the cap.
Status insert_token(Store& store, std::string_view hash, int64_t user_id, std::string_view label,
                    int64_t now);
// The account of a token hash still in use; a token idle for `ttl_ms` is
// deleted and reads as none. Notes the use (at most once an hour).
Result<std::optional<Account>> account_by_token_hash(Store& store, std::string_view hash, int64_t now,
                                                     int64_t ttl_ms);
Result<std::vector<TokenRow>> tokens_of(Store& store, int64_t user_id);
// False when the account has no token with that id.
Result<bool> delete_token(Store& store, int64_t user_id, int64_t token_id);
// The count of tokens deleted.
Result<int64_t> delete_tokens(Store& store, int64_t user_id);

} // namespace cadenza::server
