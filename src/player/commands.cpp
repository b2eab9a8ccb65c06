#include "player/commands.hpp"

namespace cadenza {

namespace {
Result<std::string> not_built_yet() {
    return fail_message("comando non ancora disponibile");
}
} // namespace

Result<std::string> cmd_player_play_tracks(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_player_enqueue(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_player_play_next_track(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_player_play_queue_index(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_player_play(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_player_pause(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_player_next(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_player_prev(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_player_seek(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_player_set_volume(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_player_get_snapshot(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_player_move_queue_item(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_player_clear_queue(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_player_set_sleep_timer(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_player_cancel_sleep_timer(App&, const JsonValue&) {
    return not_built_yet();
}

} // namespace cadenza
