#pragma once
// Accounts, their passwords and their sign-in tokens.
//
// Passwords are kept only as Argon2id hashes; tokens are 256 random bits handed
// to the client once and kept only as hashes, so a copy of the database signs no
// one in. A throttle answers repeated failed sign-ins with 429, counted by
// address (IPv6 by its /64), by address and account, and by account.
//
// Threads: the Argon2id work of sign-ins runs on a pool of its own, owned by
// accounts.cpp: kHashThreads threads started at the first sign-in and joined at
// exit, fed through one mutex-guarded queue. A sign-in waits for its result;
// at most kHashThreads + kHashWaiting sign-ins are admitted at once (fewer than
// the request workers, so one worker is always free for other requests), the
// rest are refused with 429 at once. Every other function may be called from
// any thread: the store has its own lock and the throttle has its own.

#include "server/data/accounts.hpp"
#include "server/data/store.hpp"
#include "server/refusal.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cadenza::server {

inline constexpr int64_t kDefaultQuotaBytes = int64_t(10) << 30;
inline constexpr std::size_t kHashThreads = 2;
inline constexpr std::size_t kHashWaiting = 1;
// Tokens unused this long no longer sign in (`serve --token-ttl-days`).
inline constexpr int64_t kDefaultTokenTtlDays = 180;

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

using AccountChanges = AccountUpdate;
Status set_user(Store& store, std::string_view name, const AccountChanges& changes);
Result<std::vector<Account>> list_users(Store& store);
Result<std::optional<Account>> account_by_id(Store& store, int64_t id);
// The account by name; a message naming it when there is none.
Result<Account> find_user(Store& store, std::string_view name);
// The account's rows and its music folder go.
Status remove_user(Store& store, std::string_view name);
// A new password; every sign-in of the account ends with the old one.
Status change_password(Store& store, std::string_view name, std::string_view password);

// The account when the name and password match, nothing otherwise. Costs one
// Argon2id verification either way, on the sign-in pool: 429 when it is full.
Answer<std::optional<Account>> check_password(Store& store, std::string_view name, std::string_view password);

// A new token for the account (the only time it is seen in the clear);
// `label` names the client when known.
Result<std::string> issue_token(Store& store, int64_t user_id, std::string_view label = {});
// The account of an "Authorization: Bearer <token>" header, or nothing. A token
// unused for `ttl_days` has expired.
Result<std::optional<Account>> account_for_bearer(Store& store, std::string_view authorization,
                                                  int64_t ttl_days = kDefaultTokenTtlDays);

// `bytes` random bytes as lower-case hex.
std::string random_hex(std::size_t bytes);
// The hash under which a secret (token, one-click code) is stored.
std::string secret_hash(std::string_view secret);

// Sign-in attempts over the last minute. An attempt is counted before its
// verification, so a burst cannot pass the limit; a successful one is
// forgotten again.
struct SignInThrottle {
    std::mutex lock;
    std::unordered_map<std::string, std::deque<int64_t>> attempts;
    // One-click codes started per address: each is a row in the store.
    std::unordered_map<std::string, std::deque<int64_t>> code_starts;
};
// Per address and account (one client guessing one password).
inline constexpr std::size_t kFailuresPerMinute = 10;
// Per address (a client trying many accounts; generous, as a reverse proxy makes
// every user one address).
inline constexpr std::size_t kFailuresPerAddress = 100;
// Per account (many addresses guessing one password).
inline constexpr std::size_t kFailuresPerAccount = 30;
// Counts an attempt; false (and nothing counted) when a limit is reached.
bool begin_sign_in(SignInThrottle& throttle, const std::string& peer, std::string_view name, int64_t now);
// The attempt succeeded: it no longer counts.
void sign_in_succeeded(SignInThrottle& throttle, const std::string& peer, std::string_view name);
// The key an address is counted under: IPv6 addresses by their /64.
std::string address_key(std::string_view peer);

// One-click codes an address may start per minute.
inline constexpr std::size_t kCodeStartsPerMinute = 20;
// Counts a code started; false when the address started its limit already.
bool begin_code_start(SignInThrottle& throttle, const std::string& peer, int64_t now);

} // namespace cadenza::server
