/*
 * Fetches the account's track list from the server or asks it to re-index, turning failed requests
 * and unreadable lists into errors for the caller.
 */
#include "profile/library.hpp"

#include "library/track.hpp"
#include "profile/client.hpp"

namespace cadenza {

Result<std::vector<TrackDto>> scan_profile(App&, const std::string& server_url, const std::string& token) {
    auto doc = send_for_document(server_request({server_url, token}, "GET", "/api/library/tracks"),
                                 On402::MaxRequired);
    if (!doc) return fail(doc.error());
    auto tracks = tracks_from_json(*doc);
    // The reply was readable JSON but not a valid track list; the reader's own text says where it
    // failed.
    if (!tracks) return fail_message("risposta del server non valida: " + json_error_text(tracks.error()));
    return tracks;
}

Status rescan_own_library(App&, const std::string& server_url, const std::string& token) {
    return send_for_status(server_request({server_url, token}, "POST", "/api/library/rescan"),
                           On402::MaxRequired);
}

} // namespace cadenza
