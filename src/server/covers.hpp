#pragma once
// The pictures of the server's tracks, served at /covers/<name> to whoever asks
// (the player shows them in image elements, which carry no token). So a name must
// tell nothing about the picture to someone who holds the same picture: it is a
// hash keyed with a secret of this server (DATA/cover.key, made at first use, mode
// 0600). And a picture must not cost more than a cover needs: large ones are scaled
// down, and pictures too large to decode safely are left out.
//
// Threads: any worker may call these; the key is read once, under its own lock.

#include "base/error.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace cadenza::server {

// Pictures larger than this in bytes, or in pixels on their longer side, are
// scaled down to `kCoverSide` pixels on the longer side.
inline constexpr std::uintmax_t kMaxCoverBytes = std::uintmax_t(512) << 10;
inline constexpr int kMaxCoverPixels = 1500;
inline constexpr int kCoverSide = 1000;

// The secret naming key of the data folder; made when missing, read once.
Result<std::string> cover_key(const std::filesystem::path& data_dir);

// Moves the picture `staged` (written by the tag reader) into `covers_dir` under
// its keyed name, scaled down when it is too large. The file name, or nothing when
// the picture cannot be read (it is removed either way).
std::optional<std::string> keep_cover(const std::filesystem::path& staged,
                                      const std::filesystem::path& covers_dir, const std::string& key);

} // namespace cadenza::server
