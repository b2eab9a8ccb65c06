/*
 * Works out from the settings which library is active and, for the profile one, which server and
 * token to use. active_library does the reading; server_branch and profilo_attivo reduce its
 * answer to an optional account, and server_request turns that account into a request.
 */
#include "settings/active_library.hpp"

#include "base/paths.hpp"
#include "core/app.hpp"
#include "settings/settings.hpp"

namespace cadenza {

namespace {

// A credential store that holds nothing: the settings of the device library are
// read without asking the real store.
class NoCredentials final : public CredentialStore {
  public:
    // Answering "no token" instead of an error keeps load_settings from logging an unreadable
    // store.
    std::expected<std::optional<std::string>, std::string> load_token() override { return std::nullopt; }
    std::expected<void, std::string> store_token(const std::string&) override {
        return std::unexpected("sola lettura");
    }
    std::expected<void, std::string> delete_token() override { return std::unexpected("sola lettura"); }
};

} // namespace

Result<ActiveLibrary> active_library(App& app) {
    auto path = settings_path();
    if (!path) return fail(path.error());
    NoCredentials none;
    Settings s = load_settings(*path, none);
    // A token found in the file already serves, so the real store is skipped then. This load reads
    // the file again and may see a newer record, so the mode is tested once more below.
    if (is_profile_mode(s) && !s.auth_token) s = load_settings(*path, *app.credentials);

    ActiveLibrary active;
    active.profile = is_profile_mode(s);
    active.music_folder = std::move(s.music_folder);
    if (active.profile && s.auth_token)
        active.account = Profile{std::move(s.server_url), std::move(*s.auth_token)};
    return active;
}

Result<std::optional<Profile>> server_branch(const ActiveLibrary& active) {
    if (!active.profile) return std::optional<Profile>();
    if (!active.account) return fail_message(kNotSignedIn);
    return active.account;
}

Result<std::optional<Profile>> profilo_attivo(App& app) {
    auto active = active_library(app);
    if (!active) return fail(active.error());
    return std::move(active->account);
}

HttpRequest server_request(const Profile& profile, std::string method, std::string path) {
    HttpRequest r;
    r.method = std::move(method);
    // Plain concatenation, so the path must bring its own leading "/".
    r.url = profile.server_url + path;
    r.bearer = profile.token;
    return r;
}

} // namespace cadenza
