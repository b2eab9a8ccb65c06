#pragma once
// Handlers of the playlist commands; each answers its serialised JSON result.

#include "base/json.hpp"
#include "core/app.hpp"

namespace cadenza {

Result<std::string> cmd_get_playlists(App& app, const JsonValue& args);
Result<std::string> cmd_create_playlist(App& app, const JsonValue& args);
Result<std::string> cmd_update_playlist(App& app, const JsonValue& args);
Result<std::string> cmd_delete_playlist(App& app, const JsonValue& args);
Result<std::string> cmd_add_track_to_playlist(App& app, const JsonValue& args);
Result<std::string> cmd_remove_track_from_playlist(App& app, const JsonValue& args);

} // namespace cadenza
