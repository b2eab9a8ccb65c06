/*
 * Creates, changes and removes accounts, and signs users in by password or by token. For a
 * password, begin_sign_in counts the attempt, check_password verifies it on a small pool of
 * hashing threads, and sign_in_succeeded takes the count back; the caller makes these calls, in
 * that order and with the same peer and name. issue_token passes the store only the hash of a
 * random token, and account_for_bearer hashes a presented token the same way to find its account.
 * The pool is shared by the whole process, while the throttle's tables belong to the caller and
 * are touched here under their own lock.
 */
#include "server/accounts.hpp"

#include <arpa/inet.h>
#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace cadenza::server {

namespace {

std::string to_hex(const unsigned char* bytes, std::size_t n) {
    std::string out(n * 2, '\0');
    // sodium_bin2hex writes 2n digits and a closing zero; the extra byte of room is the string's
    // own terminator, which may be overwritten with zero.
    sodium_bin2hex(out.data(), out.size() + 1, bytes, n);
    return out;
}

Result<std::string> hash_password(std::string_view password) {
    char out[crypto_pwhash_STRBYTES];
    // The result is self-contained text holding salt and cost parameters, so a check needs nothing
    // but this string. The call fails when the memory for Argon2id cannot be had.
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return fail_message("memoria insufficiente per il calcolo della password");
    }
    return std::string(out);
}

// Verified against when the name is unknown, so that an unknown name costs as
// long as a wrong password.
const std::string& decoy_hash() {
    // Computed once, at the first unknown name, from a random password nobody is told. If hashing
    // fails the string stays empty, and check_password then skips the verification.
    static const std::string hash = hash_password(random_hex(16)).value_or(std::string());
    return hash;
}

// The sign-in pool (see the header for its rule).
struct HashPool {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::size_t running = 0;
    bool stopping = false;
    std::vector<std::thread> threads;

    // The flag is set under the lock so that a worker about to wait cannot miss it. The threads
    // must be joined, because destroying a joinable std::thread ends the program.
    ~HashPool() {
        {
            std::lock_guard g(lock);
            stopping = true;
        }
        wake.notify_all();
        for (auto& t : threads)
            t.join();
    }

    void work() {
        std::unique_lock g(lock);
        for (;;) {
            wake.wait(g, [&] { return stopping || !jobs.empty(); });
            // Reached with an empty queue only when stopping, so jobs already admitted still run
            // and their waiting sign-ins get an answer.
            if (jobs.empty()) return;
            auto job = std::move(jobs.front());
            jobs.pop_front();
            ++running;
            // The lock is dropped while hashing so that other workers and submit can go on;
            // `running` keeps the job counted meanwhile.
            g.unlock();
            job();
            g.lock();
            --running;
        }
    }

    // False when the pool has as many sign-ins as it admits.
    bool submit(std::function<void()> job) {
        {
            std::lock_guard g(lock);
            // Jobs in progress count as well as queued ones: with 2 threads and 1 waiting place, a
            // fourth sign-in is refused while three are unfinished.
            if (jobs.size() + running >= kHashThreads + kHashWaiting) return false;
            // Workers started here block on the lock held by this call, so they first look at the
            // queue once the job is in it.
            if (threads.empty())
                for (std::size_t i = 0; i < kHashThreads; ++i)
                    threads.emplace_back([this] { work(); });
            jobs.push_back(std::move(job));
        }
        wake.notify_one();
        return true;
    }
};

HashPool& hash_pool() {
    static HashPool pool;
    return pool;
}

constexpr int64_t kMinute = 60'000;

// Drops the times older than a minute; the count left.
std::size_t recent(std::deque<int64_t>& times, int64_t now) {
    // Needs the times in ascending order, oldest in front, as it stops at the first recent one.
    // With now at 100,000, a time of 40,000 is dropped and 40,001 still counts.
    while (!times.empty() && times.front() <= now - kMinute)
        times.pop_front();
    return times.size();
}

// Forgets keys idle for a minute, so that a table cannot grow without end.
void forget_idle(std::unordered_map<std::string, std::deque<int64_t>>& table, int64_t now) {
    // Up to 10,000 keys the table is left alone, which spares most calls a full scan. Beyond that
    // a key is judged by its newest time, so one with any recent attempt stays.
    if (table.size() <= 10'000) return;
    std::erase_if(table, [now](const auto& entry) {
        return entry.second.empty() || entry.second.back() <= now - kMinute;
    });
}

struct ThrottleKey {
    std::string key;
    std::size_t limit;
};

// The three counters share one table, and the leading letter keeps them apart: an address and an
// account name with the same text never share a count.
std::vector<ThrottleKey> throttle_keys(const std::string& peer, std::string_view name) {
    const auto address = address_key(peer);
    return {{"a\n" + address, kFailuresPerAddress},
            {"p\n" + address + "\n" + std::string(name), kFailuresPerMinute},
            {"n\n" + std::string(name), kFailuresPerAccount}};
}

} // namespace

void init_crypto() {
    // sodium_init gives 1 when the library is already set up, so only a negative result is a
    // failure and a repeated call is harmless.
    if (sodium_init() < 0) {
        std::fputs("cadenza-server: libsodium non disponibile\n", stderr);
        std::exit(1);
    }
}

bool is_valid_user_name(std::string_view name) {
    // The name becomes a folder name: refusing a leading dot rules out "." and "..", and the
    // character set below leaves out the slash.
    if (name.empty() || name.size() > 64 || name.front() == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

bool is_valid_date(std::string_view d) {
    if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
    // Digits are checked before the arithmetic below, which relies on them.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (d[i] < '0' || d[i] > '9') return false;
    const int year = std::atoi(std::string(d.substr(0, 4)).c_str());
    const int month = (d[5] - '0') * 10 + (d[6] - '0');
    const int day = (d[8] - '0') * 10 + (d[9] - '0');
    if (month < 1 || month > 12 || day < 1) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2024-02-29 passes, as February gets 28 + 1 days; 1900-02-29 does not, as 1900 divides by 100
    // but not by 400.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

Status add_user(Store& store, const NewAccount& account) {
    if (!is_valid_user_name(account.name))
        return fail_message("nome utente non valido: usa lettere, cifre, '-', '_' o '.' (al massimo 64)");
    if (account.password.empty()) return fail_message("la password non può essere vuota");
    auto hash = hash_password(account.password);
    if (!hash) return fail(hash.error());
    // The row goes in before the folder is made, so a refused insert leaves no folder behind.
    if (auto st = insert_account(
            store, NewAccountRow{account.name, *hash, account.library_access, account.quota_bytes});
        !st)
        return st;
    std::error_code ec;
    std::filesystem::create_directories(music_root(store) / account.name, ec);
    if (ec) return fail(AppError::io("impossibile creare la cartella dell'utente: " + ec.message()));
    return {};
}

Status set_user(Store& store, std::string_view name, const AccountChanges& changes) {
    return update_account(store, name, changes);
}

Result<std::vector<Account>> list_users(Store& store) {
    return all_accounts(store);
}

Result<std::optional<Account>> account_by_id(Store& store, int64_t id) {
    return account_row_by_id(store, id);
}

Result<Account> find_user(Store& store, std::string_view name) {
    auto row = account_row_by_name(store, name);
    if (!row) return fail(row.error());
    // The lookup has two layers: an error of the store, handled above, and a missing row, which
    // callers of this function also get as a failure.
    if (!*row) return fail_message("utente sconosciuto: " + std::string(name));
    return std::move((*row)->account);
}

Status remove_user(Store& store, std::string_view name) {
    auto account = find_user(store, name);
    if (!account) return fail(account.error());
    auto gone = delete_account(store, account->id);
    if (!gone) return fail(gone.error());
    // The name passed is_valid_user_name when the account was made: the folder
    // is a plain child of the music folder.
    if (!is_valid_user_name(account->name)) return {};
    std::error_code ec;
    std::filesystem::remove_all(music_root(store) / account->name, ec);
    if (ec) return fail(AppError::io("impossibile rimuovere la cartella dell'utente: " + ec.message()));
    return {};
}

Status change_password(Store& store, std::string_view name, std::string_view password) {
    if (password.empty()) return fail_message("la password non può essere vuota");
    // The account is looked up before hashing, so an unknown name costs no Argon2id run. The hash
    // is computed on the calling thread, not on the sign-in pool.
    auto account = find_user(store, name);
    if (!account) return fail(account.error());
    auto hash = hash_password(password);
    if (!hash) return fail(hash.error());
    return replace_password(store, account->id, *hash);
}

Answer<std::optional<Account>> check_password(Store& store, std::string_view name,
                                              std::string_view password) {
    auto row = account_row_by_name(store, name);
    if (!row) return internal(row.error());
    // The verification runs on the sign-in pool, outside the store's lock: it
    // takes tens of milliseconds and most of a core on purpose.
    auto against = std::make_shared<std::string>(*row ? (*row)->password_hash : std::string());
    auto secret = std::make_shared<std::string>(password);
    // std::function needs a copyable callable and a promise can only be moved, hence the shared
    // pointer.
    auto result = std::make_shared<std::promise<bool>>();
    auto done = result->get_future();
    const bool admitted = hash_pool().submit([against, secret, result] {
        const bool known = !against->empty();
        const auto& hash = known ? *against : decoy_hash();
        const bool match =
            !hash.empty() && crypto_pwhash_str_verify(hash.c_str(), secret->data(), secret->size()) == 0;
        // `known` is required too, so a match against the decoy can never sign anyone in.
        result->set_value(known && match);
    });
    if (!admitted) return refuse(429, "troppi tentativi di accesso: riprova tra un minuto");
    // Blocks until a pool thread has set the result; a refused job has returned above, since its
    // promise would never be fulfilled.
    const bool match = done.get();
    if (!*row || !match) return std::optional<Account>();
    return std::optional<Account>(std::move((*row)->account));
}

std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    return to_hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string secret_hash(std::string_view secret) {
    unsigned char out[crypto_generichash_BYTES];
    // No key and no salt: equal secrets give equal text, which is what lets a token be found by
    // its hash.
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                       nullptr, 0);
    return to_hex(out, sizeof out);
}

Result<std::string> issue_token(Store& store, int64_t user_id, std::string_view label) {
    auto token = random_hex(32);
    if (auto st = insert_token(store, secret_hash(token), user_id, label, now_ms()); !st)
        return fail(st.error());
    return token;
}

Result<std::optional<Account>> account_for_bearer(Store& store, std::string_view authorization,
                                                  int64_t ttl_days) {
    constexpr std::string_view prefix = "Bearer ";
    if (authorization.substr(0, prefix.size()) != prefix) return std::optional<Account>();
    const auto token = authorization.substr(prefix.size());
    // Tokens this server issues are 64 hex digits; anything else is not looked up.
    if (token.size() != 64) return std::optional<Account>();
    // The lifetime is passed in milliseconds, like now_ms: 180 days are 15,552,000,000, more than
    // 32 bits hold.
    return account_by_token_hash(store, secret_hash(token), now_ms(), ttl_days * 24 * 3600 * 1000);
}

std::string address_key(std::string_view peer) {
    std::string text(peer);
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    // A zone suffix such as "%eth0" names a local interface, and inet_pton would not accept it.
    if (auto zone = text.find('%'); zone != std::string::npos) text.resize(zone);
    unsigned char v6[16];
    if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return text;
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4 client seen through an IPv6 socket arrives in mapped form; turning it back gives it
    // the same key as over plain IPv4, and keeps all such clients from sharing one /64.
    if (std::equal(std::begin(kMapped), std::end(kMapped), v6)) {
        char v4[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, v6 + 12, v4, sizeof v4)) return v4;
    }
    // One host on IPv6 usually holds a whole /64.
    return to_hex(v6, 8) + "/64";
}

bool begin_sign_in(SignInThrottle& throttle, const std::string& peer, std::string_view name, int64_t now) {
    const auto keys = throttle_keys(peer, name);
    std::lock_guard g(throttle.lock);
    // All limits are tested before anything is counted, under one lock, so a refused attempt adds
    // to no counter and two threads cannot both take the last place.
    for (const auto& k : keys) {
        auto it = throttle.attempts.find(k.key);
        if (it != throttle.attempts.end() && recent(it->second, now) >= k.limit) return false;
    }
    for (const auto& k : keys)
        throttle.attempts[k.key].push_back(now);
    forget_idle(throttle.attempts, now);
    return true;
}

void sign_in_succeeded(SignInThrottle& throttle, const std::string& peer, std::string_view name) {
    const auto keys = throttle_keys(peer, name);
    std::lock_guard g(throttle.lock);
    for (const auto& k : keys) {
        auto it = throttle.attempts.find(k.key);
        if (it == throttle.attempts.end() || it->second.empty()) continue;
        // Removes the newest time, which may be that of a parallel attempt; the count still drops
        // by one.
        it->second.pop_back();
        if (it->second.empty()) throttle.attempts.erase(it);
    }
}

bool begin_code_start(SignInThrottle& throttle, const std::string& peer, int64_t now) {
    const auto key = address_key(peer);
    std::lock_guard g(throttle.lock);
    auto& times = throttle.code_starts[key];
    // A new key starts with an empty list and passes; a refused start adds no time, so retrying
    // does not prolong the wait.
    if (recent(times, now) >= kCodeStartsPerMinute) return false;
    times.push_back(now);
    forget_idle(throttle.code_starts, now);
    return true;
}

} // namespace cadenza::server
