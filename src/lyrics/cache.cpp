/*
 * Keeps lyrics entries in a list ordered by age, with a hash index from track id to list position
 * and a running byte total; put, erase and trim must change the three together. Loading parses the
 * whole file first, then feeds each entry through put, so the size bounds are applied by the same
 * code as for a fresh result. Saving walks the list from the oldest entry, which is what lets the
 * next load restore the same ages. Nothing here locks: the holder of the LyricsState does that.
 */
#include "lyrics/cache.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <vector>

namespace cadenza {

namespace {

// False means a value of the wrong type. A missing or null member is fine and leaves `out`
// untouched.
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

using Entries = std::vector<std::pair<std::string, LyricsCache::Entry>>;

// `entries` must already be known to be an object. One entry of an unexpected kind rejects the
// whole map, and this is how the older layout is told apart: its string values fail here, and
// load_lyrics_cache then tries parse_legacy. A map holding only nulls reads the same in both
// layouts.
std::optional<Entries> parse_current(const JsonValue& entries) {
    Entries out;
    for (const auto& m : entries.GetObject()) {
        if (m.value.IsNull()) {
            out.emplace_back(as_view(m.name), std::nullopt);
        } else if (auto l = parse_lyrics(m.value)) {
            out.emplace_back(as_view(m.name), std::move(*l));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// The older layout: each track id maps to its plain lyrics or null.
std::optional<Entries> parse_legacy(const JsonValue& entries) {
    Entries out;
    for (const auto& m : entries.GetObject()) {
        if (m.value.IsNull()) {
            out.emplace_back(as_view(m.name), std::nullopt);
        } else if (m.value.IsString()) {
            out.emplace_back(as_view(m.name), Lyrics{std::string(as_view(m.value)), std::nullopt, false});
        } else {
            return std::nullopt;
        }
    }
    return out;
}

template <class Out> void write_entry(Out& out, const LyricsCache::Entry& lyrics) {
    if (!lyrics) {
        out.null();
        return;
    }
    out.begin_object();
    out.member("plain", lyrics->plain);
    out.member("synced", lyrics->synced);
    out.member("synced_checked", lyrics->synced_checked);
    out.end_object();
}

// What one entry adds to the file: its compact form plus the indentation and line
// breaks of the pretty form. Entries that are plainly over `cap` are not serialised.
std::size_t entry_bytes(const std::string& id, const LyricsCache::Entry& lyrics, std::size_t cap) {
    constexpr std::size_t kPrettyOverhead = 48;
    std::size_t raw = id.size() + kPrettyOverhead;
    if (lyrics)
        raw += (lyrics->plain ? lyrics->plain->size() : 0) + (lyrics->synced ? lyrics->synced->size() : 0);
    // Quoting and escaping only add bytes, so an entry whose raw texts are over the cap is over it
    // when serialised too. The raw sum is enough for put to refuse it.
    if (raw > cap) return raw;
    JsonOut out;
    out.begin_object().key(id);
    write_entry(out, lyrics);
    out.end_object();
    return out.view().size() + kPrettyOverhead;
}

// The lambda takes unsigned char because std::isspace is undefined for negative values, which the
// bytes of UTF-8 text would be as signed char.
bool has_visible_text(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return !std::isspace(c); });
}

} // namespace

const LyricsCache::Entry* LyricsCache::find(const std::string& id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &it->second->entry;
}

const LyricsCache::Entry& LyricsCache::at(const std::string& id) const {
    if (const Entry* e = find(id)) return *e;
    throw std::out_of_range("no lyrics cache entry: " + id);
}

void LyricsCache::set_limits(Limits limits) {
    limits_ = limits;
    for (auto it = order_.begin(); it != order_.end();) {
        // Taken before the erase, which invalidates `it`.
        auto next = std::next(it);
        if (it->bytes > limits_.max_entry_bytes) erase(it->id);
        it = next;
    }
    trim();
}

// `id` may refer to the string inside the slot being removed, as it does when called from
// set_limits and trim. It must not be used once order_.erase has run; the index entry is therefore
// removed by iterator.
void LyricsCache::erase(const std::string& id) {
    auto it = index_.find(id);
    if (it == index_.end()) return;
    bytes_ -= it->second->bytes;
    order_.erase(it->second);
    index_.erase(it);
}

bool LyricsCache::put(const std::string& id, Entry entry) {
    // The old entry goes first, so a replacement moves to the newest place, its bytes are not
    // counted twice, and a refused entry leaves no stale one behind.
    erase(id);
    const std::size_t size = entry_bytes(id, entry, limits_.max_entry_bytes);
    if (size > limits_.max_entry_bytes) return false;
    order_.push_back(Slot{id, std::move(entry), size});
    // List iterators stay valid while other slots come and go, so the index can hold them.
    index_.emplace(id, std::prev(order_.end()));
    bytes_ += size;
    trim();
    return true;
}

// With a bound of 100 and slots of 40, 50 and 30 bytes, oldest first, the total of 120 drops the
// 40 and stops at 80.
void LyricsCache::trim() {
    // The newest entry always stays: it is never over the entry bound, which is
    // below the whole bound.
    while (bytes_ > limits_.max_bytes && order_.size() > 1)
        erase(order_.front().id);
}

LyricsCache load_lyrics_cache(const std::filesystem::path& path, LyricsCache::Limits limits) {
    LyricsCache cache(limits);
    auto text = read_text_file(path);
    if (!text) return cache;
    auto doc = parse_json(*text);
    if (!doc || !doc->IsObject()) return cache;
    const JsonValue* entries = find_member(*doc, "entries");
    if (!entries || !entries->IsObject()) return cache;
    auto parsed = parse_current(*entries);
    if (!parsed) parsed = parse_legacy(*entries);
    if (!parsed) return cache;
    // The file lists entries oldest first, so the newest survive the bound.
    for (auto& [id, lyrics] : *parsed)
        cache.put(id, std::move(lyrics));
    return cache;
}

std::string lyrics_cache_to_json(const LyricsCache& cache) {
    JsonPrettyOut out(cache.bytes() + 64);
    out.begin_object().key("entries").begin_object();
    cache.for_each([&](const std::string& id, const LyricsCache::Entry& lyrics) {
        out.key(id);
        write_entry(out, lyrics);
    });
    out.end_object().end_object();
    return out.take();
}

Status save_lyrics_cache(const LyricsCache& cache, const std::filesystem::path& path) {
    return write_file_atomic(path, lyrics_cache_to_json(cache));
}

// Each text is judged alone: a blank plain text beside good synced lyrics gives a record with only
// the synced ones.
std::optional<Lyrics> usable_lyrics(const LrcLibTrack& track) {
    if (track.instrumental) return std::nullopt;
    Lyrics l;
    auto worth_keeping = [](const std::optional<std::string>& text) {
        return text && text->size() <= kMaxLyricsTextBytes && has_visible_text(*text);
    };
    if (worth_keeping(track.plain_lyrics)) l.plain = track.plain_lyrics;
    if (worth_keeping(track.synced_lyrics)) l.synced = track.synced_lyrics;
    if (!l.plain && !l.synced) return std::nullopt;
    // Set even when only plain lyrics were found, so that cmd_get_lyrics answers from the cache
    // next time instead of asking again.
    l.synced_checked = true;
    return l;
}

// No lock is needed while filling the cache, since nobody else has the state until it is returned.
std::shared_ptr<LyricsState> load_lyrics_state() {
    auto state = std::make_shared<LyricsState>();
    if (auto path = lyrics_cache_path()) state->cache = load_lyrics_cache(*path);
    return state;
}

} // namespace cadenza
