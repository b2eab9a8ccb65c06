/*
 * Reads playlists out of parsed JSON and writes a list back as text. Reading stops at the first
 * fault and returns a JsonError that describes it, and a list is accepted only if each record in
 * it is. Server replies and the device file both pass through these readers, so a stricter rule
 * here affects both.
 */
#include "playlists/model.hpp"

namespace cadenza {

namespace {

// An absent key and a wrong type give different messages. A null value counts as a wrong type,
// while an empty string is accepted.
Result<std::string> required_text(const JsonValue& v, const char* key) {
    const JsonValue* m = find_member(v, key);
    if (!m) return fail(JsonError{std::string("missing field `") + key + "`"});
    if (!m->IsString())
        return fail(JsonError{std::string("invalid type for field `") + key + "`, expected a string"});
    return std::string(as_view(*m));
}

} // namespace

Result<Playlist> playlist_from_json(const JsonValue& v) {
    if (!v.IsObject()) return fail(JsonError{"invalid type: expected a playlist object"});
    Playlist p;
    // Pairs each key with the address of its field, so one loop checks and fills all three
    // strings.
    for (auto [key, field] : {std::pair{"id", &p.id}, {"title", &p.title}, {"description", &p.description}}) {
        auto text = required_text(v, key);
        if (!text) return fail(text.error());
        *field = std::move(*text);
    }
    const JsonValue* tracks = find_member(v, "tracks");
    if (!tracks) return fail(JsonError{"missing field `tracks`"});
    if (!tracks->IsArray()) return fail(JsonError{"invalid type for field `tracks`, expected an array"});
    // Order and duplicates are kept as read, and an empty array is valid.
    for (const auto& t : tracks->GetArray()) {
        if (!t.IsString()) return fail(JsonError{"invalid type in `tracks`, expected a string"});
        p.tracks.emplace_back(as_view(t));
    }
    return p;
}

Result<std::vector<Playlist>> playlists_from_json(const JsonValue& v) {
    if (!v.IsArray()) return fail(JsonError{"invalid type: expected an array of playlists"});
    std::vector<Playlist> list;
    for (const auto& item : v.GetArray()) {
        auto p = playlist_from_json(item);
        if (!p) return fail(p.error());
        list.push_back(std::move(*p));
    }
    return list;
}

std::string playlists_to_json(const std::vector<Playlist>& list) {
    JsonOut out;
    out.begin_array();
    for (const auto& p : list)
        write_playlist(out, p);
    out.end_array();
    return out.take();
}

} // namespace cadenza
