#pragma once
// Handlers of the library commands; each answers its serialised JSON result.

#include "base/json.hpp"
#include "core/app.hpp"

namespace cadenza {

Result<std::string> cmd_get_music_folder(App& app, const JsonValue& args);
Result<std::string> cmd_set_music_folder(App& app, const JsonValue& args);
Result<std::string> cmd_scan_library(App& app, const JsonValue& args);
Result<std::string> cmd_refresh_library(App& app, const JsonValue& args);
// {"trackId"}: the codec, stream facts and ReplayGain values of the track's file
// (library/audio_info.hpp), or null when the track has no file on this device.
Result<std::string> cmd_library_get_audio_info(App& app, const JsonValue& args);

} // namespace cadenza
