#include "lyrics/cache.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"

#include <algorithm>
#include <cctype>

namespace cadenza {

namespace {

bool read_optional_text(const JsonValue* v, std::optional<std::string>& out) {
    if (!v || v->IsNull()) return true;
    if (!v->IsString()) return false;
    out.emplace(as_view(*v));
    return true;
}

std::optional<Lyrics> parse_lyrics(const JsonValue& v) {
    if (!v.IsObject()) return std::nullopt;
    Lyrics l;
    if (!read_optional_text(find_member(v, "plain"), l.plain) ||
        !read_optional_text(find_member(v, "synced"), l.synced))
        return std::nullopt;
    if (const JsonValue* c = find_member(v, "synced_checked")) {
        if (!c->IsBool()) return std::nullopt;
        l.synced_checked = c->GetBool();
    }
    return l;
}

std::optional<LyricsCache> parse_current(const JsonValue& entries) {
    LyricsCache cache;
    for (const auto& m : entries.GetObject()) {
        std::string id(as_view(m.name));
        if (m.value.IsNull()) {
            cache[id] = std::nullopt;
        } else if (auto l = parse_lyrics(m.value)) {
            cache[id] = std::move(*l);
        } else {
            return std::nullopt;
        }
    }
    return cache;
}

// The older layout: each track id maps to its plain lyrics or null.
std::optional<LyricsCache> parse_legacy(const JsonValue& entries) {
    LyricsCache cache;
    for (const auto& m : entries.GetObject()) {
        std::string id(as_view(m.name));
        if (m.value.IsNull()) {
            cache[id] = std::nullopt;
        } else if (m.value.IsString()) {
            cache[id] = Lyrics{std::string(as_view(m.value)), std::nullopt, false};
        } else {
            return std::nullopt;
        }
    }
    return cache;
}

bool has_visible_text(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return !std::isspace(c); });
}

} // namespace

LyricsCache load_lyrics_cache(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (!text) return {};
    auto doc = parse_json(*text);
    if (!doc || !doc->IsObject()) return {};
    const JsonValue* entries = find_member(*doc, "entries");
    if (!entries || !entries->IsObject()) return {};
    if (auto c = parse_current(*entries)) return std::move(*c);
    if (auto c = parse_legacy(*entries)) return std::move(*c);
    return {};
}

std::string lyrics_cache_to_json(const LyricsCache& cache) {
    JsonPrettyOut out;
    out.begin_object().key("entries").begin_object();
    for (const auto& [id, lyrics] : cache) {
        out.key(id);
        if (!lyrics) {
            out.null();
            continue;
        }
        out.begin_object();
        out.member("plain", lyrics->plain);
        out.member("synced", lyrics->synced);
        out.member("synced_checked", lyrics->synced_checked);
        out.end_object();
    }
    out.end_object().end_object();
    return out.take();
}

Status save_lyrics_cache(const LyricsCache& cache, const std::filesystem::path& path) {
    return write_file_atomic(path, lyrics_cache_to_json(cache));
}

std::optional<Lyrics> usable_lyrics(const LrcLibTrack& track) {
    if (track.instrumental) return std::nullopt;
    Lyrics l;
    if (track.plain_lyrics && has_visible_text(*track.plain_lyrics)) l.plain = track.plain_lyrics;
    if (track.synced_lyrics && has_visible_text(*track.synced_lyrics)) l.synced = track.synced_lyrics;
    if (!l.plain && !l.synced) return std::nullopt;
    l.synced_checked = true;
    return l;
}

std::shared_ptr<LyricsState> load_lyrics_state() {
    auto state = std::make_shared<LyricsState>();
    if (auto path = lyrics_cache_path()) state->cache = load_lyrics_cache(*path);
    return state;
}

} // namespace cadenza
