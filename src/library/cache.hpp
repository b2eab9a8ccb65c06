#pragma once
// The scan cache, "scan_cache.json" in the data folder: for every audio file found
// by the last device scan, its modification time, its size, the format its content
// holds and the record extracted from it. The scan reuses a record while both stay
// equal; the audio engine reads the cached sample rates once at start.
//
// The file is pretty JSON {"entries": {id: {"mtime", "size", "format", "track"}}}.
// Reading is strict: a missing key, a repeated key, a wrong type or any other
// defect makes the whole file unreadable, which counts as an empty cache. "format"
// alone may be missing: caches written before the program read other formats than
// MP3 have none.

#include "base/error.hpp"
#include "library/audio_format.hpp"
#include "track/track.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace cadenza {

struct CacheEntry {
    // Whole seconds since 1970-01-01 UTC; 0 when the system cannot tell.
    uint64_t mtime = 0;
    // Bytes; 0 when the system cannot tell.
    uint64_t size = 0;
    TrackDto track;
    // What the content held when the record was made; nothing for a record of a
    // cache written when only MP3 was read (the name then ended in ".mp3", whatever
    // the content), or one of a format name this version does not know.
    std::optional<AudioFormat> format;

    bool operator==(const CacheEntry&) const = default;
};

struct ScanCache {
    std::unordered_map<std::string, CacheEntry> entries;

    bool operator==(const ScanCache&) const = default;
};

// Never fails: a missing, empty, unreadable or damaged file gives an empty cache.
ScanCache load_scan_cache(const std::filesystem::path& path);

// How many entries of the cache file have each `sampleRate`, read under the same
// rules as load_scan_cache (a missing, unreadable or damaged file has none), without
// building the records.
std::map<uint32_t, std::size_t> count_cached_sample_rates(const std::filesystem::path& path);

// Reads the text of a cache file (the text is parsed in place, hence taken by value).
Result<ScanCache> parse_scan_cache(std::string text);
// The same over a buffer of `size` bytes followed by a NUL, which it overwrites.
Result<ScanCache> parse_scan_cache_in_place(char* text, std::size_t size);

// The name of a format in the cache file ("mp3", "flac", "ogg-vorbis", ...), and
// back; nothing for Unknown or a name that is none of them.
std::string_view cache_format_name(AudioFormat format);
std::optional<AudioFormat> cache_format_from_name(std::string_view name);

// Pretty JSON of the cache, entries ordered by id so that equal caches give equal
// files.
std::string scan_cache_to_json(const ScanCache& cache);

// Writes the temporary file beside `path` and renames it over the old one. `built`,
// when given, is called as soon as the file's text is ready, before it is written:
// `cache` is not read after that.
Status save_scan_cache(const std::filesystem::path& path, const ScanCache& cache,
                       const std::function<void()>& built = {});

} // namespace cadenza
