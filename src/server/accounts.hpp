#pragma once
// Accounts, their passwords and their sign-in tokens.
//
// Passwords are kept only as Argon2id hashes; tokens are 256 random bits handed
// to the client once and kept only as hashes, so a copy of the database signs no
// one in. A per-address throttle answers repeated failed sign-ins with 429.
//
// Threads: every function may be called from any thread; the store has its own
// lock and the throttle has its own.

#include "server/data/store.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

inline constexpr int64_t kDefaultQuotaBytes = int64_t(10) << 30;

// 1 to 64 ASCII letters, digits, "-", "_" or "." not starting with "." — the
// name is also the account's folder name.
bool is_valid_user_name(std::string_view name);
// YYYY-MM-DD with a real month and day.
bool is_valid_date(std::string_view date);

// Call once before anything else here.
void init_crypto();

struct NewAccount {
    std::string name;
    std::string password;
    bool library_access = true;
    int64_t quota_bytes = kDefaultQuotaBytes;
};
Status add_user(Store& store, const NewAccount& account);

struct AccountChanges {
    std::optional<bool> library_access;
    std::optional<int64_t> quota_bytes;
    std::optional<bool> read_only;
    std::optional<std::string> grace_until;
};
Status set_user(Store& store, std::string_view name, const AccountChanges& changes);
Result<std::vector<Account>> list_users(Store& store);
Result<std::optional<Account>> account_by_id(Store& store, int64_t id);

// The account when the name and password match, nothing otherwise. Costs one
// Argon2id verification either way.
Result<std::optional<Account>> check_password(Store& store, std::string_view name, std::string_view password);

// A new token for the account (the only time it is seen in the clear).
Result<std::string> issue_token(Store& store, int64_t user_id);
// The account of an "Authorization: Bearer <token>" header, or nothing.
Result<std::optional<Account>> account_for_bearer(Store& store, std::string_view authorization);

// `bytes` random bytes as lower-case hex.
std::string random_hex(std::size_t bytes);
// The hash under which a secret (token, one-click code) is stored.
std::string secret_hash(std::string_view secret);

// Failed sign-ins per client address over the last minute.
struct SignInThrottle {
    std::mutex lock;
    std::unordered_map<std::string, std::deque<int64_t>> failures;
};
inline constexpr std::size_t kFailuresPerMinute = 10;
bool is_throttled(SignInThrottle& throttle, const std::string& peer, int64_t now);
void record_failure(SignInThrottle& throttle, const std::string& peer, int64_t now);

} // namespace cadenza::server
