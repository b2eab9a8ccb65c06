#pragma once
// The account server's track list, which the library commands load in the profile
// library.

#include "base/error.hpp"
#include "settings/active_library.hpp"
#include "track/track.hpp"

#include <vector>

namespace cadenza {

// GET {server}/api/library/tracks: the account's tracks in the server's order.
Result<std::vector<TrackDto>> scan_profile(const Profile& account);
// POST {server}/api/library/rescan: asks the server to re-index the account's files.
Status rescan_own_library(const Profile& account);

} // namespace cadenza
