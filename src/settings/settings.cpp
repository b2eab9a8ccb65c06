/*
 * Loads and saves the settings record, splitting it between a JSON file and the credential store
 * that holds the token. Loading notes which token it found and where, and save_locked compares
 * against that to decide whether to touch the store. update_settings runs load, change and save
 * under one lock.
 */
#include "settings/settings.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "core/app.hpp"
#include "net/http.hpp"

#include <mutex>

namespace cadenza {

namespace fs = std::filesystem;

namespace {

// Serialises every save, and every load that is followed by a save, in the process.
std::mutex& settings_lock() {
    // The mutex is not recursive: a change callback that calls save_settings or update_settings
    // would deadlock.
    static std::mutex lock;
    return lock;
}

// A missing key keeps the default, but an explicit null is refused here, unlike in
// read_optional_text.
bool read_text(const JsonValue* v, std::string& out) {
    if (!v) return true;
    if (!v->IsString()) return false;
    out.assign(as_view(*v));
    return true;
}

bool read_optional_text(const JsonValue* v, std::optional<std::string>& out) {
    if (!v || v->IsNull()) return true;
    if (!v->IsString()) return false;
    out.emplace(as_view(*v));
    return true;
}

// One member of the wrong type rejects the whole record: "server_url": 5 makes load_settings fall
// back to defaults for the other fields too.
std::optional<Settings> parse_settings(std::string_view text) {
    auto doc = parse_json(text);
    if (!doc || !doc->IsObject()) return std::nullopt;
    Settings s;
    const JsonValue& o = *doc;
    if (!read_optional_text(find_member(o, "music_folder"), s.music_folder) ||
        !read_text(find_member(o, "active_source"), s.active_source) ||
        !read_text(find_member(o, "server_url"), s.server_url) ||
        !read_optional_text(find_member(o, "auth_token"), s.auth_token) ||
        !read_optional_text(find_member(o, "profile_username"), s.profile_username)) {
        return std::nullopt;
    }
    return s;
}

} // namespace

Settings load_settings(const fs::path& path, CredentialStore& store) {
    Settings s;
    if (auto text = read_text_file(path)) {
        if (auto parsed = parse_settings(*text)) s = std::move(*parsed);
    }
    if (s.auth_token) {
        // An older file kept the token in the clear; the next save moves it.
        s.token_from_file = true;
    } else if (auto stored = store.load_token()) {
        // The store may answer with an empty optional, which means signed out and is not worth a
        // warning.
        s.auth_token = *stored;
    } else {
        log::warn("portachiavi non leggibile, account considerato disconnesso: {}", stored.error());
    }
    if (s.auth_token && !is_usable_token(*s.auth_token)) {
        log::warn("token dell'account non valido (caratteri di controllo), account considerato disconnesso");
        s.auth_token.reset();
        s.token_from_file = false;
    }
    // Taken after the check above, so a rejected token counts as no token on both sides. The next
    // save then sees no change and does not delete the store's entry.
    s.loaded_token = s.auth_token;
    return s;
}

bool is_usable_token(std::string_view token) {
    return is_header_safe(token);
}

std::string settings_to_json(const Settings& s, const std::optional<std::string>& token_in_file) {
    JsonPrettyOut out;
    out.begin_object();
    out.member("music_folder", s.music_folder);
    out.member("active_source", s.active_source);
    out.member("server_url", s.server_url);
    out.member("auth_token", token_in_file);
    out.member("profile_username", s.profile_username);
    out.end_object();
    return out.take();
}

namespace {

// The caller must hold the settings lock.
Status save_locked(const Settings& s, const fs::path& path, CredentialStore& store) {
    // A token read from the file counts as changed even when its value is the same, so that it
    // moves to the store. With "a" loaded from the store and still "a", the store is left alone.
    const bool changed = s.token_from_file || s.auth_token != s.loaded_token;
    std::optional<std::string> token_in_file;
    if (changed && s.auth_token) {
        // The token goes into the store before the file drops it, so a refusing
        // store can never lose it.
        if (auto st = store.store_token(*s.auth_token); !st) {
            // A new token that the store refuses fails the save before the file is touched. Only a
            // token that was already in the file, unaltered, may stay there.
            if (!s.token_from_file || s.auth_token != s.loaded_token) {
                return fail_message("impossibile conservare le credenziali nel portachiavi di sistema: " +
                                    st.error());
            }
            log::warn("portachiavi non disponibile, il token resta nel file delle impostazioni: {}",
                      st.error());
            token_in_file = s.auth_token;
        }
    }
    if (auto st = write_file_atomic(path, settings_to_json(s, token_in_file)); !st) return st;
    // On sign-out the file is written first, so a failed write returns with the stored token still
    // in place.
    if (changed && !s.auth_token) {
        if (auto st = store.delete_token(); !st) {
            return fail_message("impossibile rimuovere le credenziali dal portachiavi di sistema: " +
                                st.error());
        }
    }
    return {};
}

} // namespace

Status save_settings(const Settings& s, const fs::path& path, CredentialStore& store) {
    std::lock_guard guard(settings_lock());
    return save_locked(s, path, store);
}

Status update_settings(const fs::path& path, CredentialStore& store, const SettingsChange& change) {
    std::lock_guard guard(settings_lock());
    Settings s = load_settings(path, store);
    // The change works on a local copy, so returning here discards it and leaves file and store as
    // they were.
    if (auto st = change(s); !st) return st;
    return save_locked(s, path, store);
}

Result<Settings> load_settings(App& app) {
    auto path = settings_path();
    if (!path) return fail(path.error());
    return load_settings(*path, *app.credentials);
}

Status update_settings(App& app, const SettingsChange& change) {
    auto path = settings_path();
    if (!path) return fail(path.error());
    return update_settings(*path, *app.credentials, change);
}

bool is_profile_mode(const Settings& settings) {
    return settings.active_source == "profile";
}

} // namespace cadenza
