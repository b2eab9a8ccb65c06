#pragma once
// The account server's track list, used by the library commands in profile mode.

#include "app.hpp"
#include "library/track.hpp"

#include <string>
#include <vector>

namespace cadenza {

// GET {server}/api/library/tracks: the account's tracks in the server's order.
Result<std::vector<TrackDto>> scan_profile(App& app, const std::string& server_url, const std::string& token);
// POST {server}/api/library/rescan: asks the server to re-index the account's files.
Status rescan_own_library(App& app, const std::string& server_url, const std::string& token);

} // namespace cadenza
