#pragma once
// Audio files named from outside the page (the command line, a file manager's
// "Open with"): they replace the queue and play in the order given.

#include "base/json.hpp"
#include "core/app.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace cadenza {

// The absolute path an argument names: an absolute path as it is, a local file://
// URI decoded; nothing for anything else (a relative path, another scheme or
// host, a broken escape, a NUL byte).
std::optional<std::filesystem::path> path_of_file_argument(std::string_view arg);

// "paths": the files, as absolute paths or file:// URIs. A file of the library
// plays as its library track; any other audio file as itself, with its own tags.
// Files that are missing or whose content is no audio format this program reads
// (library/audio_format.hpp), whatever their names, are left out; when none is
// left the queue stays.
Result<std::string> cmd_player_open_files(App& app, const JsonValue& args);

} // namespace cadenza
