#pragma once
// The device library scan: walks the music folder, keeps the audio files (by name,
// library/audio_format.hpp; a file whose content is no audio is left out), reuses the
// cached record of every file whose modification time and size are unchanged,
// extracts the others in parallel, saves the new cache and answers the tracks
// sorted by lower-cased title.
//
// Threads: `scan` runs on one blocking-pool thread. While it walks the folder a
// helper thread reads the old cache; extraction of new or changed files fans out on
// the parallel pool (one worker per core) and joins before the cache is saved. Each
// scan owns all of its data; two scans at once each build their own list and cache.

#include "base/pools.hpp"
#include "library/metadata.hpp"
#include "library/scan_progress.hpp"
#include "track/track.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cadenza {

// What one scan did, for diagnostics and tests.
struct ScanStats {
    std::size_t files = 0;     // audio files kept by the walk (by their names)
    std::size_t reused = 0;    // records taken from the cache unchanged
    std::size_t extracted = 0; // files whose tags were read
    std::size_t left_out = 0;  // files whose content is no audio format read here
    bool cache_written = false;
    // Milliseconds spent walking (with the cache read beside it), extracting,
    // saving the cache (on its own thread, beside the sort) and sorting.
    double walk_ms = 0, extract_ms = 0, save_ms = 0, sort_ms = 0;
};

// Lower-cased title (full Unicode lower-casing, independent of the locale) by which
// tracks are sorted, comparing the keys as bytes.
std::string title_sort_key(std::string_view title);

// Never fails: unreadable entries are skipped, an unreadable cache counts as empty
// and a failed cache save is ignored. `publish`, when given, receives the sorted
// tracks as soon as they are ready, while the new cache file may still be being
// written; scan returns once the file is written, with what `publish` left of them.
// `progress`, when given, hears how far the walk and the reading have got.
std::vector<TrackDto> scan(Pools& pools, const std::filesystem::path& root,
                           const std::filesystem::path& cache_path, const std::filesystem::path& covers_dir,
                           ScanStats* stats = nullptr,
                           const std::function<void(std::vector<TrackDto>&)>& publish = {},
                           const ScanProgressReport* progress = nullptr);

} // namespace cadenza
