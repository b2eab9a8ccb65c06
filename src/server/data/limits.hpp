#pragma once
// What one account may keep in the store, and how long a stored text may be.
// Each limit is enforced where the rows are written; README.md's server section
// lists them for administrators.

#include <cstddef>
#include <cstdint>
#include <string>

namespace cadenza::server {

// Listens: beyond this the oldest are dropped. A listen a minute, day and night,
// fills it in about four months; a real history in years.
inline constexpr int64_t kMaxListensPerAccount = 200'000;
// Playlists: creating one more is refused (409).
inline constexpr int64_t kMaxPlaylistsPerAccount = 1'000;
// Tracks in one playlist: adding one more is refused (409).
inline constexpr int64_t kMaxTracksPerPlaylist = 10'000;
// Devices remembered: the same as the relay keeps; the one seen longest ago goes.
inline constexpr int64_t kMaxDevicesPerAccount = 64;
// Sign-ins (tokens): a new one beyond this drops the oldest, so a client that
// signs in again and again cannot grow the table without end.
inline constexpr int64_t kMaxTokensPerAccount = 100;

// A text a device reports (title, artist, cover address, device name) is stored
// up to this many bytes.
inline constexpr std::size_t kMaxStoredText = 1024;

// Cuts `text` to at most `max_bytes`, never inside a UTF-8 sequence.
inline void cut_utf8(std::string& text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return;
    std::size_t end = max_bytes;
    // Step back over continuation bytes (10xxxxxx) to the start of a character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
}

} // namespace cadenza::server
