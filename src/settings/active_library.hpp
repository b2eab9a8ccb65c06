#pragma once
// Which library the commands serve: the device folder, or the music server of the
// signed-in profile with its token. Every command that branches between the two
// libraries reads it here, in one shape, and builds its server requests from it.

#include "base/error.hpp"
#include "net/http.hpp"
#include "net/music_routes.hpp"

#include <optional>
#include <string>

namespace cadenza {

struct App;

// The error of a profile-library operation without a stored token.
inline constexpr const char* kNotSignedIn = "non hai effettuato l'accesso al profilo";

// The music server of the active profile and the account token for it.
struct Profile {
    std::string server_url;
    std::string token;
};

struct ActiveLibrary {
    // The profile library is active ("profile" in the settings).
    bool profile = false;
    // The device library's folder, as the settings hold it.
    std::optional<std::string> music_folder;
    // In the profile library with a token stored: where to send requests.
    std::optional<Profile> account;
};

// Reads the settings afresh. The credential store (a round trip on the session bus)
// is asked for the token only in the profile library, where it is used.
Result<ActiveLibrary> active_library(App& app);

// The server branch of a command that serves both libraries: nothing in the device
// library; in the profile library the account, or kNotSignedIn without a token.
Result<std::optional<Profile>> server_branch(const ActiveLibrary& active);

// The active profile: the account when the profile library is active and a token is
// stored, nothing otherwise (never an error for being signed out).
Result<std::optional<Profile>> profilo_attivo(App& app);

// An authenticated request to `server_url` + `path` exactly as stored.
HttpRequest server_request(const Profile& profile, std::string method, std::string path);

} // namespace cadenza
