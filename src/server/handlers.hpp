#pragma once
// The handlers of the route table (routes.cpp), each defined beside its
// subsystem: account_routes.cpp (sign-in, one-click codes, releases),
// me_routes.cpp (statistics, favorites, listens, playlists), library_routes.cpp
// (tracks, streams, uploads, fetch, covers) and remote_routes.cpp (devices).
// A handler runs on a worker once the route's access is checked: `call.account`
// is set for every route that is not Public.

#include "server/http/front.hpp"

namespace cadenza::server {
struct Call; // routes.hpp
}

namespace cadenza::server::handlers {

// account_routes.cpp
HttpReply login(const Call& call);
HttpReply sso_start(const Call& call);
HttpReply sso_poll(const Call& call);
HttpReply verify(const Call& call);
HttpReply approve_page(const Call& call);
HttpReply approve_submit(const Call& call);
HttpReply latest_release(const Call& call); // {product}
HttpReply method_not_allowed(const Call& call);

// me_routes.cpp
HttpReply stats(const Call& call);
HttpReply plan(const Call& call);
HttpReply favorites(const Call& call);
HttpReply add_favorite(const Call& call);    // {track}
HttpReply remove_favorite(const Call& call); // {track}
HttpReply history(const Call& call);
HttpReply clear_history(const Call& call);
HttpReply list_playlists(const Call& call);
HttpReply create_playlist(const Call& call);
HttpReply update_playlist(const Call& call);      // {id}
HttpReply delete_playlist(const Call& call);      // {id}
HttpReply add_to_playlist(const Call& call);      // {id}
HttpReply remove_from_playlist(const Call& call); // {id} {track}

// library_routes.cpp
HttpReply tracks(const Call& call);
HttpReply rescan(const Call& call);
HttpReply stream(const Call& call); // {id}
HttpReply upload(const Call& call); // the body in a file
HttpReply fetch(const Call& call);
HttpReply usage(const Call& call);
HttpReply cover(const Call& call); // {name}

// remote_routes.cpp
void heartbeat(const Call& call, ResponderPtr responder);
HttpReply devices(const Call& call);
HttpReply command(const Call& call);
HttpReply output(const Call& call);
HttpReply bye(const Call& call);

} // namespace cadenza::server::handlers
