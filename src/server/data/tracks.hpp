#pragma once
// The index of each account's tracks: one row per file of the account's folder,
// with the track's record as the JSON the clients read, kept ready to send.
//
// Threads: every function takes the store's lock for its own statements only.

#include "server/data/store.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cadenza::server {

struct TrackRow {
    std::string id;
    std::string rel_path; // inside the account's folder, with "/"
    int64_t size = 0;
    int64_t mtime = 0; // ms since 1970
    std::string sort_key;
    std::string dto;                   // the record as JSON
    std::optional<std::string> format; // the format's key; none for rows from before formats were kept
};

// What a rescan compares a file against.
struct IndexedFile {
    std::string id;
    int64_t size = 0;
    int64_t mtime = 0;
};
Result<std::map<std::string, IndexedFile>> indexed_files(Store& store, int64_t user_id); // by rel_path

// Drops the rows of `vanished` paths and adds `fresh`, in one transaction. A fresh
// row whose id the account already has is left out: the first file stays.
Status update_index(Store& store, int64_t user_id, const std::vector<std::string>& vanished,
                    const std::vector<TrackRow>& fresh);

// Adds one row; false when the account already has a track of that id.
Result<bool> insert_track(Store& store, int64_t user_id, const TrackRow& row);

// The account's records as one JSON array, by sort key then path.
Result<std::string> track_list_json(Store& store, int64_t user_id);
// One record's JSON, or nothing.
Result<std::optional<std::string>> track_json(Store& store, int64_t user_id, std::string_view id);
Result<bool> has_track(Store& store, int64_t user_id, std::string_view id);

struct TrackLocation {
    std::string rel_path;
    std::optional<std::string> format;
};
Result<std::optional<TrackLocation>> track_location(Store& store, int64_t user_id, std::string_view id);

} // namespace cadenza::server
