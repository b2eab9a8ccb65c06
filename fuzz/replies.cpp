// The readers of server replies: the shared reply reader (status check, JSON with
// the reply limits, error text) and the typed reader of each operation's body — the
// track list, playlists, the lyrics service's records, the release service's
// version and the account token. The first byte picks the operation (and, in its
// high bits, the status); the rest is the body. Where a reader has a writer, what
// was read must be written and read back unchanged.

#include "support.hpp"

#include "base/config.hpp"
#include "lyrics/cache.hpp"
#include "net/http.hpp"
#include "playlists/model.hpp"
#include "profile/update.hpp"
#include "settings/settings.hpp"
#include "track/track.hpp"

// The lyrics service's record reader is private to the provider, whose requests
// cannot run here: its translation unit is compiled into this target (the target
// then takes nothing else of the provider from the lyrics library).
#include "../src/lyrics/provider.cpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace cadenza;

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "round trip broken: %s\n", what);
        std::abort();
    }
}

void track_list(const JsonValue& doc) {
    auto tracks = tracks_from_json(doc);
    if (!tracks) return;
    auto again_doc = parse_json(tracks_to_json(*tracks));
    check(again_doc.has_value(), "tracks: written text unreadable");
    auto again = tracks_from_json(*again_doc);
    check(again && *again == *tracks, "tracks: read back differently");
}

void playlist_list(const JsonValue& doc) {
    auto list = playlists_from_json(doc);
    if (!list) {
        (void)json_error_text(list.error());
        return;
    }
    auto again_doc = parse_json(playlists_to_json(*list));
    check(again_doc.has_value(), "playlists: written text unreadable");
    auto again = playlists_from_json(*again_doc);
    check(again && *again == *list, "playlists: read back differently");
}

void one_playlist(const JsonValue& doc) {
    auto p = playlist_from_json(doc);
    if (!p) {
        (void)json_error_text(p.error());
        return;
    }
    JsonOut out;
    write_playlist(out, *p);
    auto again_doc = parse_json(out.take());
    check(again_doc.has_value(), "playlist: written text unreadable");
    auto again = playlist_from_json(*again_doc);
    check(again && *again == *p, "playlist: read back differently");
}

void lyrics_record(const JsonValue& doc) {
    if (auto track = parse_track(doc)) (void)usable_lyrics(*track);
}

void lyrics_search(const JsonValue& doc) {
    if (!doc.IsArray()) return;
    for (const auto& v : doc.GetArray()) {
        auto t = parse_track(v);
        if (!t) return;
        (void)usable_lyrics(*t);
    }
}

const JsonValue* string_member(const JsonValue& doc, const char* key) {
    if (!doc.IsObject()) return nullptr;
    const JsonValue* v = find_member(doc, key);
    return v && v->IsString() ? v : nullptr;
}

void latest_release(const JsonValue& doc) {
    if (const JsonValue* v = string_member(doc, "version")) {
        std::string_view latest = as_view(*v);
        bool newer = piu_recente(latest, kVersion);
        check(!(newer && piu_recente(kVersion, latest)), "versions: each newer than the other");
        check(!piu_recente(latest, latest), "versions: newer than itself");
    }
}

void sign_in(const JsonValue& doc) {
    if (const JsonValue* v = string_member(doc, "token")) (void)is_usable_token(as_view(*v));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    HttpResponse reply;
    static constexpr long kStatuses[] = {200, 204, 402, 500};
    reply.status = kStatuses[(mode >> 6) & 3];
    reply.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);

    (void)check_status(reply, (mode & 0x20) ? On402::MaxRequired : On402::ServerError);
    auto doc = reply_json(reply);
    if (!doc) return 0;
    // What the page receives of a passed-through reply.
    std::string text = to_json_text(*doc);
    check(parse_json(text).has_value(), "reply: re-serialised text unreadable");

    switch (mode & 7) {
    case 0: track_list(*doc); break;
    case 1: playlist_list(*doc); break;
    case 2: one_playlist(*doc); break;
    case 3: lyrics_record(*doc); break;
    case 4: lyrics_search(*doc); break;
    case 5: latest_release(*doc); break;
    case 6: sign_in(*doc); break;
    default: break;
    }
    return 0;
}
