/*
 * Builds the configuration from compiled-in addresses, each replaced by its environment variable
 * when one is given, and leaves the time-outs at their defaults except the heartbeat's.
 */
#include "base/config.hpp"

#include <cstdlib>

namespace cadenza {

namespace {
std::string from_env(const char* var, const char* fallback) {
    // A variable set to an empty text counts as unset, so it cannot blank an address.
    const char* v = std::getenv(var);
    return (v && *v) ? std::string(v) : std::string(fallback);
}
} // namespace

Config load_config() {
    Config config{
        .identity_url = from_env("CADENZA_IDENTITY_URL", CADENZA_DEFAULT_IDENTITY_URL),
        .default_server_url = from_env("CADENZA_DEFAULT_SERVER_URL", CADENZA_DEFAULT_SERVER_URL_VALUE),
        .releases_url = from_env("CADENZA_RELEASES_URL", CADENZA_DEFAULT_RELEASES_URL),
        .lrclib_url = from_env("CADENZA_LRCLIB_URL", CADENZA_DEFAULT_LRCLIB_URL),
        .site_url = from_env("CADENZA_SITE_URL", CADENZA_DEFAULT_SITE_URL),
    };
    // Lets end-to-end tests see a held heartbeat time out without waiting 40 s.
    if (const char* v = std::getenv("CADENZA_HEARTBEAT_TIMEOUT_MS")) {
        char* end = nullptr;
        long ms = std::strtol(v, &end, 10);
        // Digits must run to the end: "1500" gives 1.5 s, while "", "15s", "0" and "-5" keep the
        // default.
        if (end != v && *end == '\0' && ms > 0) config.heartbeat_timeout = std::chrono::milliseconds(ms);
    }
    return config;
}

} // namespace cadenza
