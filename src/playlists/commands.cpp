// The six playlist commands. Device mode edits "playlists.json" (load whole, change,
// save whole, no lock: the last save wins); profile mode turns each command into
// one request to the account server.

#include "playlists/commands.hpp"

#include "base/paths.hpp"
#include "core/dispatch.hpp"
#include "playlists/store.hpp"
#include "settings/active_library.hpp"

#include <algorithm>
#include <chrono>
#include <functional>

namespace cadenza {

namespace {

// Device mode is nothing; profile mode without a token is an error.
Result<std::optional<Profile>> profile_auth(App& app) {
    // Callers test the answer twice: first the Result, for a failure, then the optional inside it,
    // which is empty in device mode.
    auto active = active_library(app);
    if (!active) return fail(active.error());
    return server_branch(*active);
}

// The id is the wall clock in milliseconds since 1970 behind a prefix: 1700000000123 ms gives
// "pl_1700000000123".
std::string fresh_playlist_id() {
    using namespace std::chrono;
    auto since = system_clock::now().time_since_epoch();
    // A clock set before 1970 counts as 0, which keeps a minus sign out of the id.
    long long ms = since.count() < 0 ? 0 : duration_cast<milliseconds>(since).count();
    return "pl_" + std::to_string(ms);
}

// Body shared by create and update. The playlist id is not part of it: update carries the id in
// its path.
std::string fields_body(const JsonValue& args) {
    JsonOut body;
    body.begin_object()
        .member("title", arg_string(args, "title"))
        .member("description", arg_string(args, "description"))
        .end_object();
    return body.take();
}

// The id is encoded because a raw slash or question mark in it would change the route.
std::string playlist_path(const JsonValue& args) {
    return routes::kPlaylist + encode_path_segment(arg_string(args, "playlistId"));
}

// Loads the device list, applies the edit and saves the whole list back.
Result<std::string> edit_device_playlists(const std::function<void(std::vector<Playlist>&)>& edit) {
    auto path = playlists_path();
    if (!path) return fail(path.error());
    // A missing file loads as an empty list, so the first edit starts from nothing and needs no
    // special case.
    auto list = load_playlists(*path);
    // The edit reports nothing back. When it finds no matching playlist, the unchanged list is
    // still saved and the answer is still null.
    edit(list);
    if (auto st = save_playlists(*path, list); !st) return fail(st.error());
    return json_null();
}

// The pointer leads into the vector itself, so writing through it changes the list that is about
// to be saved. It holds only until entries are added to or removed from that vector.
Playlist* first_with_id(std::vector<Playlist>& list, std::string_view id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Playlist& p) { return p.id == id; });
    return it == list.end() ? nullptr : &*it;
}

// Profile mode request whose reply body is a playlist record or a list of them.
template <class Parse> Result<std::string> send_for_playlists(const HttpRequest& req, Parse parse) {
    // Create comes through here as well as the read, so it is the one writing command that passes
    // ServerError for a 402; the others pass MaxRequired in send_change.
    auto doc = send_for_document(req, On402::ServerError);
    if (!doc) return fail(doc.error());
    // The callbacks check the fields and write the JSON again from the parsed playlist, so keys
    // the core does not know are dropped from the answer.
    return parse(*doc);
}

// Only the outcome of the request counts. Success answers null, just as a device edit does, so
// both modes give the caller the same result.
Result<std::string> send_change(const HttpRequest& req) {
    if (auto st = send_for_status(req, On402::MaxRequired); !st) return fail(st.error());
    return json_null();
}

// Stands before the reader's own message when the reply is a JSON document but not a valid
// playlist.
constexpr const char* kInvalidReply = "risposta del server non valida: ";

} // namespace

Result<std::string> cmd_get_playlists(App& app, const JsonValue&) {
    auto profile = profile_auth(app);
    if (!profile) return fail(profile.error());
    // *profile is the optional and **profile the Profile inside it, so the double dereference is
    // valid only within this branch.
    if (*profile) {
        return send_for_playlists(server_request(**profile, "GET", routes::kPlaylists),
                                  [](const JsonValue& v) -> Result<std::string> {
                                      // One bad record fails the whole reply; the list is not
                                      // shortened to the good ones.
                                      auto list = playlists_from_json(v);
                                      if (!list)
                                          return fail_message(kInvalidReply + json_error_text(list.error()));
                                      return playlists_to_json(*list);
                                  });
    }
    auto path = playlists_path();
    if (!path) return fail(path.error());
    // Unlike a bad server reply, a missing or damaged file gives an empty array here and no error.
    return playlists_to_json(load_playlists(*path));
}

Result<std::string> cmd_create_playlist(App& app, const JsonValue& args) {
    auto profile = profile_auth(app);
    if (!profile) return fail(profile.error());
    if (*profile) {
        HttpRequest req = server_request(**profile, "POST", routes::kPlaylists);
        set_json_body(req, fields_body(args));
        // The request carries only title and description, so the id must come from the server's
        // reply, which has to be a full record.
        return send_for_playlists(req, [](const JsonValue& v) -> Result<std::string> {
            auto p = playlist_from_json(v);
            if (!p) return fail_message(kInvalidReply + json_error_text(p.error()));
            JsonOut out;
            write_playlist(out, *p);
            return out.take();
        });
    }
    // The values follow the declaration order of Playlist. Title and description are both strings,
    // so swapping them would still compile.
    Playlist created{fresh_playlist_id(),
                     std::string(arg_string(args, "title")),
                     std::string(arg_string(args, "description")),
                     {}};
    // The list receives a copy, because the new playlist is written out again below, once the save
    // has succeeded.
    auto saved = edit_device_playlists([&](std::vector<Playlist>& list) { list.push_back(created); });
    if (!saved) return fail(saved.error());
    JsonOut out;
    write_playlist(out, created);
    return out.take();
}

Result<std::string> cmd_update_playlist(App& app, const JsonValue& args) {
    auto profile = profile_auth(app);
    if (!profile) return fail(profile.error());
    if (*profile) {
        HttpRequest req = server_request(**profile, "PUT", playlist_path(args));
        set_json_body(req, fields_body(args));
        return send_change(req);
    }
    return edit_device_playlists([&](std::vector<Playlist>& list) {
        // An unknown id changes nothing and is not an error. In profile mode that case is left to
        // the server.
        if (Playlist* p = first_with_id(list, arg_string(args, "playlistId"))) {
            p->title = arg_string(args, "title");
            p->description = arg_string(args, "description");
        }
    });
}

Result<std::string> cmd_delete_playlist(App& app, const JsonValue& args) {
    auto profile = profile_auth(app);
    if (!profile) return fail(profile.error());
    if (*profile) return send_change(server_request(**profile, "DELETE", playlist_path(args)));
    return edit_device_playlists([&](std::vector<Playlist>& list) {
        // Removes all entries with this id, whereas update and the two track commands touch only
        // the first.
        std::erase_if(list, [&](const Playlist& p) { return p.id == arg_string(args, "playlistId"); });
    });
}

Result<std::string> cmd_add_track_to_playlist(App& app, const JsonValue& args) {
    auto profile = profile_auth(app);
    if (!profile) return fail(profile.error());
    if (*profile) {
        HttpRequest req = server_request(**profile, "POST", playlist_path(args) + "/tracks");
        JsonOut body;
        body.begin_object().member("trackId", arg_string(args, "trackId")).end_object();
        set_json_body(req, body.take());
        return send_change(req);
    }
    return edit_device_playlists([&](std::vector<Playlist>& list) {
        Playlist* p = first_with_id(list, arg_string(args, "playlistId"));
        // An owned copy, used for the search and then moved into the list if the track is new.
        std::string track(arg_string(args, "trackId"));
        // A track already present keeps its place: adding "b" to [a, b] leaves [a, b], while
        // adding "c" gives [a, b, c].
        if (p && std::find(p->tracks.begin(), p->tracks.end(), track) == p->tracks.end())
            p->tracks.push_back(std::move(track));
    });
}

Result<std::string> cmd_remove_track_from_playlist(App& app, const JsonValue& args) {
    auto profile = profile_auth(app);
    if (!profile) return fail(profile.error());
    if (*profile) {
        // The two ids are encoded separately, so the slashes around "tracks" remain the only
        // separators added here.
        return send_change(server_request(**profile, "DELETE",
                                          playlist_path(args) + "/tracks/" +
                                              encode_path_segment(arg_string(args, "trackId"))));
    }
    return edit_device_playlists([&](std::vector<Playlist>& list) {
        // Erases each occurrence of the track, so a stored [a, b, a] becomes [b] when "a" is
        // removed.
        if (Playlist* p = first_with_id(list, arg_string(args, "playlistId")))
            std::erase(p->tracks, std::string(arg_string(args, "trackId")));
    });
}

} // namespace cadenza
