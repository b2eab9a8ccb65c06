#pragma once
// Each account's favorite tracks.
//
// Threads: every function takes the store's lock for its own statements.

#include "base/error.hpp"
#include "server/data/store.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace cadenza::server {

struct Favorite {
    std::string track_id;
    int64_t added = 0;
};

// The latest first.
Result<std::vector<Favorite>> favorites_of(Store& store, int64_t user_id);
Status add_favorite(Store& store, int64_t user_id, const std::string& track_id, int64_t now);
Status remove_favorite(Store& store, int64_t user_id, const std::string& track_id);

} // namespace cadenza::server
