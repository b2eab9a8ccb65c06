#include "profile/library.hpp"

namespace cadenza {

Result<std::vector<TrackDto>> scan_profile(App&, const std::string&, const std::string&) {
    return fail_message("comando non ancora disponibile");
}

Status rescan_own_library(App&, const std::string&, const std::string&) {
    return fail_message("comando non ancora disponibile");
}

} // namespace cadenza
