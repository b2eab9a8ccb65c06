#include "profile/commands.hpp"

namespace cadenza {

namespace {
Result<std::string> not_built_yet() {
    return fail_message("comando non ancora disponibile");
}
} // namespace

Result<std::string> cmd_get_active_source(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_get_server_url(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_set_server_url(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_get_profile_username(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_profile_login(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_profile_logout(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_sso_start(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_sso_poll(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_download_track_offline(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_list_downloaded_track_ids(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_get_stats(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_get_plan(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_get_storage_usage(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_get_favorites(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_set_favorite(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_get_listen_history(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_clear_listen_history(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_upload_track(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_pick_audio_files(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_upload_track_path(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_fetch_track(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_remote_heartbeat(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_remote_devices(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_remote_command(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_remote_bye(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_remote_set_output(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_check_update(App&, const JsonValue&) {
    return not_built_yet();
}

} // namespace cadenza
