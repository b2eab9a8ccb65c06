#pragma once
// The listens of each account: recorded from the devices' heartbeats, read back
// as the history and as the statistics page's figures.
//
// Threads: every function takes the store's lock for its own statements. The
// statistics are a handful of indexed queries, each bounded by the account's
// own listens (linear, never per pair of listens).

#include "base/error.hpp"
#include "server/data/store.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cadenza::server {

struct NewListen {
    int64_t user_id = 0;
    std::string track_id;
    int64_t at = 0;   // ms since 1970
    std::string item; // what the device reported of the track, a JSON object
};

// Writes the listens in one transaction; an account past its limit loses its
// oldest ones.
Status record_listens(Store& store, const std::vector<NewListen>& listens);

struct HistoryRow {
    int64_t at = 0;
    std::string item;
};
// The latest listens first, at most `max_rows` and about `max_bytes` of items.
Result<std::vector<HistoryRow>> latest_listens(Store& store, int64_t user_id, std::size_t max_rows,
                                               std::size_t max_bytes);
Status clear_listens(Store& store, int64_t user_id);

// A listened track: its library record when the library has it, else what the
// device last reported of it.
struct TrackPlays {
    std::string track_id;
    int64_t plays = 0;
    int64_t last = 0;
    std::string doc;
    bool in_library = false;
};
struct ArtistPlays {
    std::string name;
    int64_t plays = 0;
    std::string cover; // empty when none of the artist's tracks has one
};
struct PlaylistPlays {
    std::string id;
    std::string title;
    std::string cover;
    int64_t plays = 0;
};
struct ListenStats {
    int64_t total = 0;
    int64_t distinct_tracks = 0;
    std::vector<TrackPlays> top_tracks; // by plays, then the latest
    std::vector<TrackPlays> recent;     // by the latest listen
    std::vector<ArtistPlays> top_artists;
    std::vector<PlaylistPlays> top_playlists;
};
struct StatsLimits {
    int64_t tracks = 12;
    int64_t artists = 12;
    int64_t playlists = 6;
};
Result<ListenStats> listen_stats(Store& store, int64_t user_id, StatsLimits limits = {});

} // namespace cadenza::server
