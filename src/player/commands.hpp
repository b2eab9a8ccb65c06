#pragma once
// Handlers of the player commands; each answers its serialised JSON result.

#include "base/json.hpp"
#include "core/app.hpp"

namespace cadenza {

Result<std::string> cmd_player_play_tracks(App& app, const JsonValue& args);
Result<std::string> cmd_player_enqueue(App& app, const JsonValue& args);
Result<std::string> cmd_player_play_next_track(App& app, const JsonValue& args);
Result<std::string> cmd_player_play_queue_index(App& app, const JsonValue& args);
Result<std::string> cmd_player_play(App& app, const JsonValue& args);
Result<std::string> cmd_player_pause(App& app, const JsonValue& args);
Result<std::string> cmd_player_next(App& app, const JsonValue& args);
Result<std::string> cmd_player_prev(App& app, const JsonValue& args);
Result<std::string> cmd_player_seek(App& app, const JsonValue& args);
Result<std::string> cmd_player_set_volume(App& app, const JsonValue& args);
Result<std::string> cmd_player_get_snapshot(App& app, const JsonValue& args);
Result<std::string> cmd_player_move_queue_item(App& app, const JsonValue& args);
Result<std::string> cmd_player_clear_queue(App& app, const JsonValue& args);
Result<std::string> cmd_player_set_sleep_timer(App& app, const JsonValue& args);
Result<std::string> cmd_player_cancel_sleep_timer(App& app, const JsonValue& args);
// Volume normalisation: `mode` "off", "track" or "album", `preampDb` -15 to 15,
// `fallbackDb` -15 to 0; any other value is refused and nothing changes.
Result<std::string> cmd_player_set_replay_gain(App& app, const JsonValue& args);

} // namespace cadenza
