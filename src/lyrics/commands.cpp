#include "lyrics/commands.hpp"

namespace cadenza {

namespace {
Result<std::string> not_built_yet() {
    return fail_message("comando non ancora disponibile");
}
} // namespace

Result<std::string> cmd_get_lyrics(App&, const JsonValue&) {
    return not_built_yet();
}

} // namespace cadenza
