// The account's own data: statistics, plan, storage, favorites, listens and
// playlists.

#include "base/json.hpp"
#include "server/data/favorites.hpp"
#include "server/data/listens.hpp"
#include "server/data/playlists.hpp"
#include "server/data/tracks.hpp"
#include "server/handlers.hpp"
#include "server/music.hpp"
#include "server/routes.hpp"

namespace cadenza::server {

namespace {

// A history answer holds at most this many listens and about this many bytes.
constexpr std::size_t kMaxHistory = 3000;
// 2,097,152 bytes. latest_listens applies it to the rows it reads; the "at" member that history()
// adds to each comes on top.
constexpr std::size_t kMaxHistoryBytes = std::size_t(2) << 20;
// Counted in bytes, not letters: an accented letter in UTF-8 takes two or more. It applies to a
// playlist's title and description separately.
constexpr std::size_t kMaxTextField = 4096;

// For failures of the store, always a 500. Refusals of a request's content carry their own status
// and go through refusal_reply instead.
HttpReply failed(const AppError& e) {
    return error_reply(500, e.display());
}

// ---- statistics ----

// A listened track as the page shows it: the library's record, or what the
// device reported when the library no longer has it.
void track_json(const TrackPlays& t, JsonOut& out) {
    // The stored record is copied member by member, so that the play figures can join the same
    // object. A record that does not parse, or is not an object, adds nothing, and the figures
    // still go out.
    auto doc = parse_json(t.doc);
    out.begin_object();
    if (doc && doc->IsObject()) {
        for (auto it = doc->MemberBegin(); it != doc->MemberEnd(); ++it)
            out.key(as_view(it->name)).value(it->value);
    }
    // For a track the library no longer has, the id comes from the listens' own row rather than
    // from a library record.
    if (!t.in_library) out.member("id", t.track_id);
    out.member("plays", t.plays).member("lastPlayedAt", iso_time(t.last)).end_object();
}

// Writes the key in every case, with null for an empty cover, so the page tests one value and
// never a missing member.
void cover_member(JsonOut& out, const std::string& cover) {
    out.key("cover");
    if (cover.empty())
        out.null();
    else
        out.value(cover);
}

// One call gathers all the figures, so a failure is answered before any JSON is written. Each
// array keeps the order in which listen_stats gives its rows.
HttpReply stats(ServerContext& ctx, const Account& account) {
    auto figures = listen_stats(ctx.store, account.id);
    if (!figures) return failed(figures.error());
    JsonOut out;
    out.begin_object();
    out.key("topPlaylists").begin_array();
    for (const auto& p : figures->top_playlists) {
        out.begin_object().member("id", p.id).member("title", p.title);
        cover_member(out, p.cover);
        out.member("plays", p.plays).end_object();
    }
    out.end_array();
    out.key("topTracks").begin_array();
    for (const auto& t : figures->top_tracks)
        track_json(t, out);
    out.end_array();
    out.key("topArtists").begin_array();
    for (const auto& a : figures->top_artists) {
        out.begin_object().member("name", a.name).member("plays", a.plays);
        cover_member(out, a.cover);
        out.end_object();
    }
    out.end_array();
    out.key("recent").begin_array();
    for (const auto& t : figures->recent)
        track_json(t, out);
    out.end_array();
    out.member("totalListens", figures->total).member("distinctTracks", figures->distinct_tracks);
    out.end_object();
    return json_reply(out.take());
}

// Both members follow from library_access alone, so they cannot disagree, and the store is not
// read.
HttpReply plan(const Account& account) {
    JsonOut out;
    out.begin_object()
        .member("max", account.library_access)
        .member("name", account.library_access ? "Max" : "Base");
    out.end_object();
    return json_reply(out.take());
}

// ---- favorites and listens ----

HttpReply favorites(ServerContext& ctx, const Account& account) {
    auto rows = favorites_of(ctx.store, account.id);
    if (!rows) return failed(rows.error());
    JsonOut out;
    out.begin_array();
    for (const auto& f : *rows)
        out.begin_object().member("trackId", f.track_id).member("addedAt", iso_time(f.added)).end_object();
    out.end_array();
    return json_reply(out.take());
}

// Only adding asks whether the library has the track. Removing skips the question, so that a
// favorite whose track has since left the library can still be taken off.
HttpReply set_favorite(ServerContext& ctx, const Account& account, const std::string& track_id, bool on) {
    if (on) {
        auto known = has_track(ctx.store, account.id, track_id);
        if (!known) return failed(known.error());
        if (!*known) return error_reply(404, "brano sconosciuto");
    }
    auto st = on ? add_favorite(ctx.store, account.id, track_id, now_ms())
                 : remove_favorite(ctx.store, account.id, track_id);
    if (!st) return failed(st.error());
    return no_content();
}

// Joins the stored texts by hand instead of parsing and rewriting up to 3000 objects. This relies
// on each stored item being valid JSON; only its first character and its length are checked here.
HttpReply history(ServerContext& ctx, const Account& account) {
    auto rows = latest_listens(ctx.store, account.id, kMaxHistory, kMaxHistoryBytes);
    if (!rows) return failed(rows.error());
    std::string body = "[";
    bool first = true;
    for (const auto& row : *rows) {
        // The stored description is an object: the time goes in front of it.
        const auto& item = row.item;
        // Skipped before `first` is touched: if the very first row is dropped, the next one still
        // starts the array without a comma.
        if (item.size() < 2 || item.front() != '{') continue;
        if (!first) body += ',';
        first = false;
        // The object is opened here, so the item's own "{" is cut off below: {"id":"a"} becomes
        // {"at":"...","id":"a"}. The time goes in unescaped, so iso_time must give no quotes or
        // backslashes.
        body += "{\"at\":\"" + iso_time(row.at) + "\"";
        // An empty object has no member to follow the comma: "{}" would turn into {"at":"...",},
        // which is not JSON.
        if (item != "{}")
            body += "," + item.substr(1);
        else
            body += "}";
    }
    body += ']';
    return json_reply(std::move(body));
}

HttpReply clear_history(ServerContext& ctx, const Account& account) {
    if (auto st = clear_listens(ctx.store, account.id); !st) return failed(st.error());
    return no_content();
}

// ---- playlists ----

void write_playlist(JsonOut& out, const Playlist& p) {
    // Both the list and the answer to a creation go through here, so a playlist has the same shape
    // in each. Tracks are written as bare ids, in their stored order.
    out.begin_object().member("id", p.id).member("title", p.title).member("description", p.description);
    out.key("tracks").begin_array();
    for (const auto& t : p.tracks)
        out.value(t);
    out.end_array().end_object();
}

HttpReply list_playlists(ServerContext& ctx, const Account& account) {
    auto rows = playlists_of(ctx.store, account.id);
    if (!rows) return failed(rows.error());
    JsonOut out;
    out.begin_array();
    for (const auto& p : *rows)
        write_playlist(out, p);
    out.end_array();
    return json_reply(out.take());
}

// Reads and checks the body for both creating and renaming. The title is required; the description
// may be missing or null and is then empty. On an update that empty text is what gets written, so
// a client that changes only the title must send the description again.
Answer<std::pair<std::string, std::string>> playlist_fields(const HttpRequest& req) {
    auto body = json_object(req);
    if (!body) return std::unexpected(body.error());
    auto title = text_member(*body, "title");
    if (!title) return std::unexpected(title.error());
    std::string description;
    if (const auto* d = find_member(*body, "description"); d && !d->IsNull()) {
        // Any other type is refused rather than converted: a number or an object gets a 400.
        if (!d->IsString()) return refuse(400, "richiesta non valida: \"description\" deve essere un testo");
        description = as_view(*d);
    }
    if (title->size() > kMaxTextField || description.size() > kMaxTextField)
        return refuse(400, "titolo o descrizione troppo lunghi");
    return std::make_pair(std::move(*title), std::move(description));
}

// Turns a write's outcome into the reply, for all the playlist changes: 500 for a store error, 404
// for Missing, 409 for Full, and no content for Done.
HttpReply playlist_written(const Result<PlaylistWrite>& written) {
    if (!written) return failed(written.error());
    switch (*written) {
    case PlaylistWrite::Missing:
        return error_reply(404, "playlist sconosciuta");
    case PlaylistWrite::Full:
        return error_reply(409, "limite raggiunto: troppe playlist o troppi brani nella playlist");
    case PlaylistWrite::Done:
        break;
    }
    return no_content();
}

HttpReply create_playlist(ServerContext& ctx, const Account& account, const HttpRequest& req) {
    auto fields = playlist_fields(req);
    if (!fields) return refusal_reply(fields.error());
    // The id is made here, not by the store, so the new playlist can be sent back below without
    // reading it again. It starts with no tracks.
    Playlist p{"pl_" + random_hex(8), std::move(fields->first), std::move(fields->second), {}};
    auto written = insert_playlist(ctx.store, account.id, p, now_ms());
    // The first test guards the second: a failed result holds no value to compare. Only Done goes
    // on to answer with the playlist itself.
    if (!written || *written != PlaylistWrite::Done) return playlist_written(written);
    JsonOut out;
    write_playlist(out, p);
    return json_reply(out.take());
}

// The fields are checked before the store is asked, so a bad body gets its 400 even when the
// playlist does not exist.
HttpReply update_playlist(ServerContext& ctx, const Account& account, const std::string& id,
                          const HttpRequest& req) {
    auto fields = playlist_fields(req);
    if (!fields) return refusal_reply(fields.error());
    return playlist_written(update_playlist_text(ctx.store, account.id, id, fields->first, fields->second));
}

HttpReply delete_playlist(ServerContext& ctx, const Account& account, const std::string& id) {
    return playlist_written(delete_playlist_row(ctx.store, account.id, id));
}

// A track must be in the account's own library to be added. When it is, a missing or full playlist
// is found by the append itself and reported by playlist_written.
HttpReply add_to_playlist(ServerContext& ctx, const Account& account, const std::string& id,
                          const HttpRequest& req) {
    auto body = json_object(req);
    if (!body) return refusal_reply(body.error());
    auto track = text_member(*body, "trackId");
    if (!track) return refusal_reply(track.error());
    auto known = has_track(ctx.store, account.id, *track);
    if (!known) return failed(known.error());
    if (!*known) {
        // The request fails either way; this look only picks the message. If both are unknown, the
        // playlist is the one named.
        auto exists = playlist_exists(ctx.store, account.id, id);
        if (!exists) return failed(exists.error());
        return error_reply(404, *exists ? "brano sconosciuto" : "playlist sconosciuta");
    }
    return playlist_written(append_playlist_track(ctx.store, account.id, id, *track));
}

// Does not ask whether the library has the track, so an entry whose file is gone can still be
// removed.
HttpReply remove_from_playlist(ServerContext& ctx, const Account& account, const std::string& id,
                               const std::string& track) {
    return playlist_written(remove_playlist_track(ctx.store, account.id, id, track));
}

} // namespace

namespace handlers {

// Every handler here reads *c.account, so its route must be one that demands a signed-in account.
// The numbers in captures follow the order of the captures in the route's pattern.
HttpReply stats(const Call& c) {
    return server::stats(c.ctx, *c.account);
}
HttpReply plan(const Call& c) {
    return server::plan(*c.account);
}
HttpReply favorites(const Call& c) {
    return server::favorites(c.ctx, *c.account);
}
// Adding and removing differ only in the last argument. set_favorite has no namesake in this
// namespace, so it needs no server:: prefix.
HttpReply add_favorite(const Call& c) {
    return set_favorite(c.ctx, *c.account, c.captures[0], true);
}
HttpReply remove_favorite(const Call& c) {
    return set_favorite(c.ctx, *c.account, c.captures[0], false);
}
HttpReply history(const Call& c) {
    return server::history(c.ctx, *c.account);
}
HttpReply clear_history(const Call& c) {
    return server::clear_history(c.ctx, *c.account);
}
HttpReply list_playlists(const Call& c) {
    return server::list_playlists(c.ctx, *c.account);
}
HttpReply create_playlist(const Call& c) {
    return server::create_playlist(c.ctx, *c.account, c.req);
}
HttpReply update_playlist(const Call& c) {
    return server::update_playlist(c.ctx, *c.account, c.captures[0], c.req);
}
HttpReply delete_playlist(const Call& c) {
    return server::delete_playlist(c.ctx, *c.account, c.captures[0]);
}
HttpReply add_to_playlist(const Call& c) {
    return server::add_to_playlist(c.ctx, *c.account, c.captures[0], c.req);
}
// Needs a pattern with two captures, the playlist's id first and the track's second; swapped, both
// would still be plain texts and the compiler would not notice.
HttpReply remove_from_playlist(const Call& c) {
    return server::remove_from_playlist(c.ctx, *c.account, c.captures[0], c.captures[1]);
}

} // namespace handlers

} // namespace cadenza::server
