#include "profile/offline.hpp"

namespace cadenza {

std::string sanitize_id(std::string_view id) {
    return std::string(id);
}

Status ensure_track_cached(App&, const std::string&, const std::string&, const std::string&,
                           const std::filesystem::path&) {
    return fail_message("comando non ancora disponibile");
}

} // namespace cadenza
