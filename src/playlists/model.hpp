#pragma once
// Playlist: a named, ordered list of track ids, with one JSON form towards the page,
// in "playlists.json" and as read from the server.

#include "base/error.hpp"
#include "base/json.hpp"

#include <string>
#include <vector>

namespace cadenza {

struct Playlist {
    std::string id;
    std::string title;
    std::string description;
    std::vector<std::string> tracks;

    bool operator==(const Playlist&) const = default;
};

// The four keys in declaration order.
template <class W> void write_playlist(W& out, const Playlist& p) {
    out.begin_object();
    out.member("id", p.id);
    out.member("title", p.title);
    out.member("description", p.description);
    out.key("tracks").begin_array();
    for (const auto& t : p.tracks)
        out.value(t);
    out.end_array();
    out.end_object();
}

// Strict reading: all four keys required with their types; unknown keys ignored.
Result<Playlist> playlist_from_json(const JsonValue& v);
Result<std::vector<Playlist>> playlists_from_json(const JsonValue& v);
std::string playlists_to_json(const std::vector<Playlist>& list);

} // namespace cadenza
