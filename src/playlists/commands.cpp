#include "playlists/commands.hpp"

namespace cadenza {

namespace {
Result<std::string> not_built_yet() {
    return fail_message("comando non ancora disponibile");
}
} // namespace

Result<std::string> cmd_get_playlists(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_create_playlist(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_update_playlist(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_delete_playlist(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_add_track_to_playlist(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_remove_track_from_playlist(App&, const JsonValue&) {
    return not_built_yet();
}

} // namespace cadenza
