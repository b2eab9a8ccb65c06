#pragma once
// Addresses fixed at build time, each overridable from the environment so that
// tests can point the program at loopback servers.

#include <chrono>
#include <string>

namespace cadenza {

inline constexpr const char* kProductName = "Cadenza";
inline constexpr const char* kVersion = "3.5.1";

struct Config {
    std::string identity_url;       // the account platform's identity service (one-click sign-in)
    std::string default_server_url; // the account platform's default music server
    std::string releases_url;       // the release service asked by the update check
    std::string lrclib_url;         // root of the LRCLIB API
    std::string site_url;           // the program's public page (named in the lyrics User-Agent)

    // Per-request time-outs of the operations that have one (tests shorten them).
    std::chrono::milliseconds heartbeat_timeout{40'000};
    std::chrono::milliseconds fetch_timeout{200'000};
    std::chrono::milliseconds lyrics_timeout{15'000};
};

// The build's addresses with CADENZA_IDENTITY_URL, CADENZA_DEFAULT_SERVER_URL,
// CADENZA_RELEASES_URL, CADENZA_LRCLIB_URL and CADENZA_SITE_URL applied.
Config load_config();

} // namespace cadenza
