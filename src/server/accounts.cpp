#include "server/accounts.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace cadenza::server {

namespace {

std::string to_hex(const unsigned char* bytes, std::size_t n) {
    std::string out(n * 2, '\0');
    sodium_bin2hex(out.data(), out.size() + 1, bytes, n);
    return out;
}

// The account in the row's columns from `first` on: id, name, library_access,
// quota_bytes, read_only, grace_until.
Account read_account(const Stmt& s, int first = 0) {
    Account a;
    a.id = s.integer(first);
    a.name = s.text(first + 1);
    a.library_access = s.integer(first + 2) != 0;
    a.quota_bytes = s.integer(first + 3);
    a.read_only = s.integer(first + 4) != 0;
    if (!s.is_null(first + 5)) a.grace_until = s.text(first + 5);
    return a;
}

constexpr const char* kAccountColumns = "id, name, library_access, quota_bytes, read_only, grace_until";

Result<std::string> hash_password(std::string_view password) {
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return fail_message("memoria insufficiente per il calcolo della password");
    }
    return std::string(out);
}

// Verified against when the name is unknown, so that an unknown name costs as
// long as a wrong password.
const std::string& decoy_hash() {
    static const std::string hash = hash_password(random_hex(16)).value_or(std::string());
    return hash;
}

} // namespace

void init_crypto() {
    if (sodium_init() < 0) {
        std::fputs("cadenza-server: libsodium non disponibile\n", stderr);
        std::exit(1);
    }
}

bool is_valid_user_name(std::string_view name) {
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
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (d[i] < '0' || d[i] > '9') return false;
    const int year = std::atoi(std::string(d.substr(0, 4)).c_str());
    const int month = (d[5] - '0') * 10 + (d[6] - '0');
    const int day = (d[8] - '0') * 10 + (d[9] - '0');
    if (month < 1 || month > 12 || day < 1) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

Status add_user(Store& store, const NewAccount& account) {
    if (!is_valid_user_name(account.name))
        return fail_message("nome utente non valido: usa lettere, cifre, '-', '_' o '.' (al massimo 64)");
    if (account.password.empty()) return fail_message("la password non può essere vuota");
    auto hash = hash_password(account.password);
    if (!hash) return fail(hash.error());
    Locked g(store.lock);
    {
        Stmt exists(store, "SELECT 1 FROM users WHERE name = ?");
        exists.bind(1, account.name);
        if (exists.step()) return fail_message("l'utente esiste già: " + account.name);
    }
    Stmt insert(store,
                "INSERT INTO users(name, password_hash, library_access, quota_bytes) VALUES(?, ?, ?, ?)");
    insert.bind(1, account.name)
        .bind(2, *hash)
        .bind(3, int64_t(account.library_access))
        .bind(4, account.quota_bytes);
    if (auto s = insert.run(); !s) return s;
    std::error_code ec;
    std::filesystem::create_directories(music_root(store) / account.name, ec);
    if (ec) return fail(AppError::io("impossibile creare la cartella dell'utente: " + ec.message()));
    return {};
}

Status set_user(Store& store, std::string_view name, const AccountChanges& changes) {
    Locked g(store.lock);
    Stmt find(store, "SELECT id FROM users WHERE name = ?");
    find.bind(1, name);
    if (!find.step()) {
        if (auto s = find.status(); !s) return s;
        return fail_message("utente sconosciuto: " + std::string(name));
    }
    const int64_t id = find.integer(0);
    auto update = [&](const char* sql, auto value) -> Status {
        Stmt s(store, sql);
        s.bind(1, value).bind(2, id);
        return s.run();
    };
    if (changes.library_access)
        if (auto s =
                update("UPDATE users SET library_access = ? WHERE id = ?", int64_t(*changes.library_access));
            !s)
            return s;
    if (changes.quota_bytes)
        if (auto s = update("UPDATE users SET quota_bytes = ? WHERE id = ?", *changes.quota_bytes); !s)
            return s;
    if (changes.read_only)
        if (auto s = update("UPDATE users SET read_only = ? WHERE id = ?", int64_t(*changes.read_only)); !s)
            return s;
    if (changes.grace_until)
        if (auto s = update("UPDATE users SET grace_until = ? WHERE id = ?",
                            std::string_view(*changes.grace_until));
            !s)
            return s;
    return {};
}

Result<std::vector<Account>> list_users(Store& store) {
    Locked g(store.lock);
    Stmt s(store, (std::string("SELECT ") + kAccountColumns + " FROM users ORDER BY name").c_str());
    std::vector<Account> out;
    while (s.step())
        out.push_back(read_account(s));
    if (auto st = s.status(); !st) return fail(st.error());
    return out;
}

Result<std::optional<Account>> account_by_id(Store& store, int64_t id) {
    Locked g(store.lock);
    Stmt s(store, (std::string("SELECT ") + kAccountColumns + " FROM users WHERE id = ?").c_str());
    s.bind(1, id);
    if (s.step()) return std::optional<Account>(read_account(s));
    if (auto st = s.status(); !st) return fail(st.error());
    return std::optional<Account>();
}

Result<std::optional<Account>> check_password(Store& store, std::string_view name,
                                              std::string_view password) {
    std::optional<Account> account;
    std::string hash;
    {
        Locked g(store.lock);
        Stmt s(
            store,
            (std::string("SELECT ") + kAccountColumns + ", password_hash FROM users WHERE name = ?").c_str());
        s.bind(1, name);
        if (s.step()) {
            account = read_account(s);
            hash = s.text(6);
        }
        if (auto st = s.status(); !st) return fail(st.error());
    }
    // The verification runs outside the store's lock: it takes tens of
    // milliseconds and most of a core on purpose.
    const std::string& against = account ? hash : decoy_hash();
    const bool match =
        !against.empty() && crypto_pwhash_str_verify(against.c_str(), password.data(), password.size()) == 0;
    if (!account || !match) return std::optional<Account>();
    return account;
}

std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    return to_hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string secret_hash(std::string_view secret) {
    unsigned char out[crypto_generichash_BYTES];
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                       nullptr, 0);
    return to_hex(out, sizeof out);
}

Result<std::string> issue_token(Store& store, int64_t user_id) {
    auto token = random_hex(32);
    Locked g(store.lock);
    Stmt s(store, "INSERT INTO tokens(hash, user_id, created) VALUES(?, ?, ?)");
    s.bind(1, secret_hash(token)).bind(2, user_id).bind(3, now_ms());
    if (auto st = s.run(); !st) return fail(st.error());
    return token;
}

Result<std::optional<Account>> account_for_bearer(Store& store, std::string_view authorization) {
    constexpr std::string_view prefix = "Bearer ";
    if (authorization.substr(0, prefix.size()) != prefix) return std::optional<Account>();
    const auto token = authorization.substr(prefix.size());
    // Tokens this server issues are 64 hex digits; anything else is not looked up.
    if (token.size() != 64) return std::optional<Account>();
    const auto wanted = secret_hash(token);
    Locked g(store.lock);
    Stmt s(store, "SELECT t.hash, u.id, u.name, u.library_access, u.quota_bytes, u.read_only, u.grace_until "
                  "FROM tokens t JOIN users u ON u.id = t.user_id WHERE t.hash = ?");
    s.bind(1, wanted);
    if (!s.step()) {
        if (auto st = s.status(); !st) return fail(st.error());
        return std::optional<Account>();
    }
    const auto stored = s.text(0);
    if (stored.size() != wanted.size() || sodium_memcmp(stored.data(), wanted.data(), wanted.size()) != 0)
        return std::optional<Account>();
    return std::optional<Account>(read_account(s, 1));
}

bool is_throttled(SignInThrottle& throttle, const std::string& peer, int64_t now) {
    std::lock_guard g(throttle.lock);
    auto it = throttle.failures.find(peer);
    if (it == throttle.failures.end()) return false;
    auto& times = it->second;
    while (!times.empty() && times.front() <= now - 60'000)
        times.pop_front();
    if (times.empty()) {
        throttle.failures.erase(it);
        return false;
    }
    return times.size() >= kFailuresPerMinute;
}

void record_failure(SignInThrottle& throttle, const std::string& peer, int64_t now) {
    std::lock_guard g(throttle.lock);
    auto& times = throttle.failures[peer];
    times.push_back(now);
    while (times.size() > kFailuresPerMinute * 2)
        times.pop_front();
    // Forget addresses idle for a minute, so the table cannot grow without end.
    if (throttle.failures.size() > 10'000) {
        std::erase_if(throttle.failures, [now](const auto& entry) {
            return entry.second.empty() || entry.second.back() <= now - 60'000;
        });
    }
}

} // namespace cadenza::server
