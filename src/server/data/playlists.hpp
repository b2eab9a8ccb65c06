#pragma once
// Each account's playlists and their ordered tracks.
//
// Threads: every function takes the store's lock for its own statements.

#include "base/error.hpp"
#include "server/data/store.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cadenza::server {

struct Playlist {
    std::string id;
    std::string title;
    std::string description;
    std::vector<std::string> tracks; // in their order
};

enum class PlaylistWrite { Done, Missing, Full };

Result<std::vector<Playlist>> playlists_of(Store& store, int64_t user_id);
Result<bool> playlist_exists(Store& store, int64_t user_id, const std::string& id);
Result<std::optional<Playlist>> playlist_by_id(Store& store, int64_t user_id, const std::string& id);
// Full when the account has its limit of playlists already.
Result<PlaylistWrite> insert_playlist(Store& store, int64_t user_id, const Playlist& playlist, int64_t now);
Result<PlaylistWrite> update_playlist_text(Store& store, int64_t user_id, const std::string& id,
                                           const std::string& title, const std::string& description);
Result<PlaylistWrite> delete_playlist_row(Store& store, int64_t user_id, const std::string& id);
// Appends the track (nothing when it is there already); Full at the playlist's limit.
Result<PlaylistWrite> append_playlist_track(Store& store, int64_t user_id, const std::string& id,
                                            const std::string& track_id);
Result<PlaylistWrite> remove_playlist_track(Store& store, int64_t user_id, const std::string& id,
                                            const std::string& track_id);

} // namespace cadenza::server
