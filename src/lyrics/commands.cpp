#include "lyrics/commands.hpp"

#include "base/paths.hpp"
#include "core/dispatch.hpp"
#include "lyrics/cache.hpp"
#include "lyrics/provider.hpp"

namespace cadenza {

namespace {

std::string lyrics_json(const std::optional<Lyrics>& l) {
    if (!l) return std::string(kJsonNull);
    JsonOut out;
    out.begin_object();
    out.member("plain", l->plain);
    out.member("synced", l->synced);
    out.member("synced_checked", l->synced_checked);
    out.end_object();
    return out.take();
}

} // namespace

Result<std::string> cmd_get_lyrics(App& app, const JsonValue& args) {
    if (!app.lyrics) return fail_message("testi non disponibili: stato non inizializzato");
    LyricsState& state = *app.lyrics;
    const std::string id(arg_string(args, "trackId"));
    {
        std::lock_guard lock(state.mutex);
        if (const LyricsCache::Entry* entry = state.cache.find(id)) {
            // Records from the older layout are looked up once more for synced lyrics.
            const bool legacy = *entry && !(*entry)->synced && !(*entry)->synced_checked;
            if (!legacy) return lyrics_json(*entry);
        }
    }

    auto found = fetch_lyrics(app, std::string(arg_string(args, "title")),
                              std::string(arg_string(args, "artist")), arg_f64(args, "durationSecs"));
    if (!found) return fail(found.error());

    std::lock_guard lock(state.mutex);
    LyricsCache::Entry result = std::move(*found);
    if (!result) {
        // A fruitless look for synced lyrics keeps the plain lyrics the older
        // layout held; the entry is marked checked so it is not looked up again.
        if (const LyricsCache::Entry* entry = state.cache.find(id); entry && *entry && (*entry)->plain) {
            result = **entry;
            result->synced_checked = true;
        }
    }
    state.cache.put(id, result);
    auto path = lyrics_cache_path();
    if (!path) return fail(path.error());
    // Not being able to write the cache only costs a lookup next run.
    (void)save_lyrics_cache(state.cache, *path);
    return lyrics_json(result);
}

} // namespace cadenza
