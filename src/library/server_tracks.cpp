/*
 * Builds requests for one account, sends them and hands failures back as results.
 */
#include "library/server_tracks.hpp"

namespace cadenza {

Result<std::vector<TrackDto>> scan_profile(const Profile& account) {
    HttpRequest request = server_request(account, "GET", routes::kLibraryTracks);
    request.max_body = kMaxTrackListBytes;
    auto doc = send_for_document(request, On402::MaxRequired);
    if (!doc) return fail(doc.error());
    auto tracks = tracks_from_json(*doc);
    // A document that arrived but does not read as tracks gets its own message; send errors above
    // pass unchanged.
    if (!tracks) return fail_message("risposta del server non valida: " + json_error_text(tracks.error()));
    return tracks;
}

Status rescan_own_library(const Profile& account) {
    return send_for_status(server_request(account, "POST", routes::kLibraryRescan), On402::MaxRequired);
}

} // namespace cadenza
