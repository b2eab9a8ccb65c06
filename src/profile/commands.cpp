#include "profile/commands.hpp"

namespace cadenza {

namespace {
Result<std::string> not_built_yet() {
    return fail_message("comando non ancora disponibile");
}
} // namespace

Result<std::string> cmd_download_track_offline(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_list_downloaded_track_ids(App&, const JsonValue&) {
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

} // namespace cadenza
