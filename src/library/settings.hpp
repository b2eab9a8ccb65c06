#pragma once
// Settings: the user's persisted choices in "settings.json", loaded afresh by every
// command that needs them. The account token is kept in the credential store, never
// in the file; the record carries it so callers need not know where it lives.

#include "error.hpp"
#include "platform/platform.hpp"

#include <filesystem>
#include <optional>
#include <string>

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

// Writes the record over the file in place (auth_token always null there) and
// stores or removes the token in the credential store when it changed.
Status save_settings(const Settings& settings, const std::filesystem::path& path, CredentialStore& store);

// The same, at the application's settings path.
Result<Settings> load_settings(App& app);
Status save_settings(App& app, const Settings& settings);

// Pretty JSON of the five keys in declaration order, with auth_token as given.
std::string settings_to_json(const Settings& settings, const std::optional<std::string>& token_in_file);

bool is_profile_mode(const Settings& settings);

} // namespace cadenza
