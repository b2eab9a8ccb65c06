#pragma once
// The device playlists file "playlists.json": read strictly (anything damaged reads
// as an empty list) and replaced whole through a temporary file and a rename.

#include "playlists/model.hpp"

#include <filesystem>

namespace cadenza {

std::vector<Playlist> load_playlists(const std::filesystem::path& path);
Status save_playlists(const std::filesystem::path& path, const std::vector<Playlist>& list);

} // namespace cadenza
