/*
 * Keeps the device playlists in one JSON object, whose "playlists" key holds the array. Loading
 * has no way to report an error and falls back to an empty list, while saving returns its outcome
 * as a Status that callers must check.
 */
#include "playlists/store.hpp"
#include "base/files.hpp"

namespace cadenza {

std::vector<Playlist> load_playlists(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (!text) return {};
    auto doc = parse_json(*text);
    if (!doc || !doc->IsObject()) return {};
    const JsonValue* list = find_member(*doc, "playlists");
    if (!list) return {};
    auto playlists = playlists_from_json(*list);
    return playlists ? std::move(*playlists) : std::vector<Playlist>{};
}

Status save_playlists(const std::filesystem::path& path, const std::vector<Playlist>& list) {
    JsonPrettyOut out;
    out.begin_object().key("playlists").begin_array();
    for (const auto& p : list)
        write_playlist(out, p);
    out.end_array().end_object();
    return write_file_atomic(path, out.take());
}

} // namespace cadenza
