#pragma once
// Lyrics records and their cache: one map from track id to the lyrics found (or the
// finding that there are none), kept in memory for the whole run and on disk in
// "lyrics_cache.json". The older file layout (plain text per track) is still read.
//
// Threads: LyricsState's mutex guards the map. It is held for a lookup and for the
// insert-and-save, never while a request to the lyrics service is in flight.

#include "base/error.hpp"

#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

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

// A lyrics text longer than this is not lyrics: the service's record is treated as
// if the text were missing, so one hostile answer cannot bloat the cache.
inline constexpr std::size_t kMaxLyricsTextBytes = 128 * 1024;

// Track id -> lyrics, or nothing when the service has no usable lyrics. Entries are
// kept oldest first (the order of the file), and the cache holds at most
// `max_bytes` of serialised entries: storing a new entry drops the oldest ones
// beyond that, and an entry larger than `max_entry_bytes` is not kept at all.
// Sizes count the entry's compact JSON form, so the file stays near that bound.
class LyricsCache {
  public:
    using Entry = std::optional<Lyrics>;
    struct Limits {
        std::size_t max_entry_bytes = 512 * 1024;
        std::size_t max_bytes = 8 * 1024 * 1024;
    };

    LyricsCache() = default;
    explicit LyricsCache(Limits limits) : limits_(limits) {}
    LyricsCache(LyricsCache&&) = default;
    LyricsCache& operator=(LyricsCache&&) = default;

    // Null when the track has no entry.
    const Entry* find(const std::string& id) const;
    std::size_t count(const std::string& id) const { return find(id) ? 1 : 0; }
    const Entry& at(const std::string& id) const;
    std::size_t size() const { return index_.size(); }
    bool empty() const { return index_.empty(); }
    // The serialised size of all entries.
    std::size_t bytes() const { return bytes_; }
    const Limits& limits() const { return limits_; }
    // Applies new bounds at once, dropping the oldest entries beyond them.
    void set_limits(Limits limits);

    // Stores the entry as the newest one, replacing any earlier entry of the track.
    // Answers false when the entry alone is over the entry bound: it is then not
    // kept, and an earlier entry of the track is removed.
    bool put(const std::string& id, Entry entry);
    void erase(const std::string& id);

    // Calls f(id, entry) for every entry, oldest first.
    template <class F> void for_each(F&& f) const {
        for (const auto& slot : order_)
            f(slot.id, slot.entry);
    }

  private:
    struct Slot {
        std::string id;
        Entry entry;
        std::size_t bytes = 0;
    };
    void trim();

    Limits limits_;
    std::list<Slot> order_;
    std::unordered_map<std::string, std::list<Slot>::iterator> index_;
    std::size_t bytes_ = 0;
};

// Never fails: an unreadable or damaged file gives an empty cache. The bounds apply
// while loading, so an oversized file keeps its newest entries.
LyricsCache load_lyrics_cache(const std::filesystem::path& path, LyricsCache::Limits limits = {});
// Pretty JSON through a temporary file renamed over the old one.
Status save_lyrics_cache(const LyricsCache& cache, const std::filesystem::path& path);
std::string lyrics_cache_to_json(const LyricsCache& cache);

// The lyrics worth showing from one service record: none for instrumental tracks
// or when both texts are missing, blank or longer than kMaxLyricsTextBytes.
std::optional<Lyrics> usable_lyrics(const LrcLibTrack& track);

struct LyricsState {
    std::mutex mutex;
    LyricsCache cache;
};

// Loaded once at start from the cache file; empty when its path cannot be resolved.
std::shared_ptr<LyricsState> load_lyrics_state();

} // namespace cadenza
