#pragma once
// LibraryState: the tracks of the active library, shared by the library, player
// and playlist commands.
//
// Locking: two independent reader-writer locks, one for the library root and one
// for the track map. No code holds both: writers take the root's write lock, set
// it, release it, then take the map's write lock. Readers take one read lock for
// one lookup at a time. Between a writer's two steps a reader may see the new root
// with the old map.

#include "track/track.hpp"

#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace cadenza {

struct LibraryState {
    mutable std::shared_mutex tracks_lock;
    std::unordered_map<std::string, TrackDto> tracks;

    mutable std::shared_mutex root_lock;
    std::optional<std::filesystem::path> root;
};

// The music folder of the last device scan joined with a device track id; nothing
// when no device scan has set the root, or when the id is not a relative path that
// stays below the root. Does not check that the file exists.
std::optional<std::filesystem::path> track_abs_path(const LibraryState& state, std::string_view id);

std::optional<TrackDto> find_track(const LibraryState& state, std::string_view id);

// Replaces the root and then the whole track map, never holding both locks.
void replace_library(LibraryState& state, std::optional<std::filesystem::path> root,
                     std::vector<TrackDto> tracks);

} // namespace cadenza
