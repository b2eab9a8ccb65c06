#pragma once
// Settings: the user's persisted choices in "settings.json", loaded afresh by every
// command that needs them. The account token is kept in the credential store, never
// in the file; the record carries it so callers need not know where it lives.
//
// Threads: commands run concurrently, so every change goes through update_settings,
// which holds one process-wide lock around loading, changing and saving the record:
// two commands that change different fields both keep their change. The file is
// replaced whole through a temporary file and a rename, so a reader without the lock
// (load_settings) sees the old record or the new one, never a torn file, and a crash
// while saving leaves the old file as it was.

#include "base/error.hpp"
#include "base/ports.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cadenza {

struct App;

struct Settings {
    std::optional<std::string> music_folder;
    std::string active_source;
    std::string server_url;
    std::optional<std::string> auth_token;
    std::optional<std::string> profile_username;

    // How load found the token, so that save touches the credential store only when
    // the token changed (and never deletes a token it merely could not read).
    std::optional<std::string> loaded_token;
    bool token_from_file = false;
};

// Never fails: a missing, unreadable or invalid file gives the default record. When
// the file's auth_token is null the token comes from the credential store; a store
// that cannot be read leaves the account signed out.
Settings load_settings(const std::filesystem::path& path, CredentialStore& store);

// Replaces the file with the record (auth_token always null there) and stores or
// removes the token in the credential store when it changed. Takes the settings
// lock; a record loaded without it may be stale, so commands use update_settings.
Status save_settings(const Settings& settings, const std::filesystem::path& path, CredentialStore& store);

// Under the settings lock: loads the record afresh, lets `change` alter it and saves
// it. Nothing is saved when `change` fails; its error is answered.
using SettingsChange = std::function<Status(Settings&)>;
Status update_settings(const std::filesystem::path& path, CredentialStore& store,
                       const SettingsChange& change);

// The same, at the application's settings path.
Result<Settings> load_settings(App& app);
Status update_settings(App& app, const SettingsChange& change);

// Pretty JSON of the five keys in declaration order, with auth_token as given.
std::string settings_to_json(const Settings& settings, const std::optional<std::string>& token_in_file);

bool is_profile_mode(const Settings& settings);

// A token that can travel in a request header: no control character (a CR or LF
// would end the header and start another). Any other token, from a sign-in reply,
// the file or the store, is refused.
bool is_usable_token(std::string_view token);

} // namespace cadenza
