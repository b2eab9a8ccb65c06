#pragma once
// Lyrics records and their cache: one map from track id to the lyrics found (or the
// finding that there are none), kept in memory for the whole run and on disk in
// "lyrics_cache.json". The older file layout (plain text per track) is still read.
//
// Threads: LyricsState's mutex guards the map. It is held for a lookup and for the
// insert-and-save, never while a request to the lyrics service is in flight.

#include "base/error.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace cadenza {

struct Lyrics {
    std::optional<std::string> plain;
    std::optional<std::string> synced;
    // False only for records converted from the older layout, which could not
    // have held synchronised lyrics.
    bool synced_checked = false;

    bool operator==(const Lyrics&) const = default;
};

// One record of the lyrics service.
struct LrcLibTrack {
    std::optional<std::string> plain_lyrics;
    std::optional<std::string> synced_lyrics;
    bool instrumental = false;
};

// Track id -> lyrics, or nothing when the service has no usable lyrics.
using LyricsCache = std::map<std::string, std::optional<Lyrics>>;

// Never fails: an unreadable or damaged file gives an empty cache.
LyricsCache load_lyrics_cache(const std::filesystem::path& path);
// Pretty JSON through a temporary file renamed over the old one.
Status save_lyrics_cache(const LyricsCache& cache, const std::filesystem::path& path);
std::string lyrics_cache_to_json(const LyricsCache& cache);

// The lyrics worth showing from one service record: none for instrumental tracks
// or when both texts are missing or blank.
std::optional<Lyrics> usable_lyrics(const LrcLibTrack& track);

struct LyricsState {
    std::mutex mutex;
    LyricsCache cache;
};

// Loaded once at start from the cache file; empty when its path cannot be resolved.
std::shared_ptr<LyricsState> load_lyrics_state();

} // namespace cadenza
