#pragma once
// The one place that names each file and folder of the data and cache directories.
// Nothing here creates anything: writers create missing parent folders themselves.

#include "base/error.hpp"

#include <filesystem>

namespace cadenza {

inline constexpr const char* kAppIdentifier = "com.cadenza.app";

// The per-user application data and cache folders named after the identifier.
// Fail with a shell error when the user's base folder cannot be resolved.
Result<std::filesystem::path> data_dir();
Result<std::filesystem::path> cache_dir();

Result<std::filesystem::path> settings_path();
Result<std::filesystem::path> playlists_path();
Result<std::filesystem::path> scan_cache_path();
Result<std::filesystem::path> lyrics_cache_path();
Result<std::filesystem::path> covers_dir();
Result<std::filesystem::path> profile_audio_cache_dir();

} // namespace cadenza
