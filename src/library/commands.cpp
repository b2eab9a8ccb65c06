#include "library/commands.hpp"

namespace cadenza {

namespace {
Result<std::string> not_built_yet() {
    return fail_message("comando non ancora disponibile");
}
} // namespace

Result<std::string> cmd_get_music_folder(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_set_music_folder(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_scan_library(App&, const JsonValue&) {
    return not_built_yet();
}
Result<std::string> cmd_refresh_library(App&, const JsonValue&) {
    return not_built_yet();
}

} // namespace cadenza
