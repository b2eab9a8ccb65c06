#pragma once
// Offline copies of server tracks: the queue resolver and the offline command both
// download through here before the engine plays the local file.

#include "app.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace cadenza {

// The file-name form of a server track id inside the offline-copy folder.
std::string sanitize_id(std::string_view id);

// Makes sure a complete copy of the track exists at `target`: answers at once when
// the file is there, otherwise downloads it.
Status ensure_track_cached(App& app, const std::string& server_url, const std::string& token,
                           const std::string& track_id, const std::filesystem::path& target);

} // namespace cadenza
