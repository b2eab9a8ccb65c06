/*
 * Works out the per-user folders from the environment, with the password database as a fallback
 * for the home folder, and appends fixed names to them. base_dir chooses the platform's layout,
 * and every public function reaches it, so an unresolved home gives the same error everywhere.
 * Nothing is cached: each call reads the environment again.
 */
#include "base/paths.hpp"

#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <unistd.h>

namespace cadenza {

namespace fs = std::filesystem;

namespace {

// HOME counts only when absolute; unset, empty or relative, it gives way to the password entry,
// held to the same rule.
std::optional<fs::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h == '/') return fs::path(h);
    if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir == '/')
        return fs::path(pw->pw_dir);
    return std::nullopt;
}

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> xdg(const char* var) {
    if (const char* v = std::getenv(var); v && *v == '/') return fs::path(v);
    return std::nullopt;
}

// Off macOS, XDG_DATA_HOME=/x gives /x/com.cadenza.app without looking for a home folder at all;
// otherwise the data folder is .local/share/com.cadenza.app under home.
Result<fs::path> base_dir(bool cache) {
#if defined(__APPLE__)
    auto home = home_dir();
    if (!home) return fail(ShellError{"impossibile determinare la cartella home dell'utente"});
    return *home / "Library" / (cache ? "Caches" : "Application Support") / kAppIdentifier;
#else
    if (auto x = xdg(cache ? "XDG_CACHE_HOME" : "XDG_DATA_HOME")) return *x / kAppIdentifier;
    auto home = home_dir();
    if (!home) return fail(ShellError{"impossibile determinare la cartella home dell'utente"});
    return (cache ? *home / ".cache" : *home / ".local" / "share") / kAppIdentifier;
#endif
}

Result<fs::path> in_data(const char* name) {
    auto dir = base_dir(false);
    if (!dir) return dir;
    return *dir / name;
}

} // namespace

Result<fs::path> data_dir() {
    return base_dir(false);
}
Result<fs::path> cache_dir() {
    return base_dir(true);
}

Result<fs::path> settings_path() {
    return in_data("settings.json");
}
Result<fs::path> playlists_path() {
    return in_data("playlists.json");
}
Result<fs::path> scan_cache_path() {
    return in_data("scan_cache.json");
}
Result<fs::path> lyrics_cache_path() {
    return in_data("lyrics_cache.json");
}
Result<fs::path> covers_dir() {
    return in_data("covers");
}
Result<fs::path> profile_audio_cache_dir() {
    auto dir = cache_dir();
    if (!dir) return dir;
    return *dir / "profile_audio";
}

} // namespace cadenza
