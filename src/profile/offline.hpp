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

// The id with every character but ASCII letters, digits and "-" turned into "_".
std::string sanitize_id(std::string_view id);

// The name of a track's copy inside the offline-copy folder. An id that sanitize_id
// leaves unchanged keeps the name "<id>.mp3" that copies always had; any other id
// (and a very long one) gets its sanitized form, cut short, then "." and a hash of
// the whole id. No unchanged id holds a ".", so the two kinds never meet, and ids
// that sanitize alike differ by their hashes.
std::string offline_file_name(std::string_view id);

// A copy counts as present only when it is a regular, non-empty file: an empty
// file, a folder or a link at its name is taken as missing.
bool has_offline_copy(const std::filesystem::path& path);

// Removes the temporary files that interrupted downloads left in the folder: those
// of processes that no longer run, and any that has not changed for an hour.
void remove_stale_partial_files(const std::filesystem::path& dir);

// Makes sure a complete copy of the track exists at `target`: answers at once when
// a copy is present (has_offline_copy), otherwise downloads it and puts it in place
// of whatever stood there.
Status ensure_track_cached(const Profile& account, const std::string& track_id,
                           const std::filesystem::path& target);

// The copy the queue plays, in the offline-copy folder (start-up hands this to the
// player as App::offline_copy): nothing when the download failed (logged), an
// error when the folder itself is unavailable.
Result<std::optional<std::filesystem::path>> offline_copy(App& app, const Profile& account,
                                                          const std::string& track_id);

} // namespace cadenza
