#pragma once
// Offline copies of server tracks: the queue resolver and the offline command both
// download through here before the engine plays the local file.

#include "core/app.hpp"
#include "settings/active_library.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cadenza {

// The file-name form of a server track id inside the offline-copy folder.
std::string sanitize_id(std::string_view id);

// Makes sure a complete copy of the track exists at `target`: answers at once when
// the file is there, otherwise downloads it.
Status ensure_track_cached(const Profile& account, const std::string& track_id,
                           const std::filesystem::path& target);

// The copy the queue plays, in the offline-copy folder (start-up hands this to the
// player as App::offline_copy): nothing when the download failed (logged), an
// error when the folder itself is unavailable.
Result<std::optional<std::filesystem::path>> offline_copy(App& app, const Profile& account,
                                                          const std::string& track_id);

} // namespace cadenza
