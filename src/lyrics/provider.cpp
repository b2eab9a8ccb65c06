/*
 * Turns a title, artist and duration into at most two requests over one HttpClient and reduces the
 * replies to a single Lyrics record. The two lookups share the same pattern: a request that got no
 * reply is an error, while a bad status, a broken body or unexpected JSON counts as nothing found.
 * That split lets fetch_lyrics go on to the search after a fruitless exact lookup, yet stop at
 * once when the network fails. usable_lyrics decides which records are worth having.
 */
#include "lyrics/provider.hpp"

#include "base/json.hpp"
#include "net/http.hpp"

#include <cmath>

namespace cadenza {

namespace {

std::optional<LrcLibTrack> parse_track(const JsonValue& v) {
    if (!v.IsObject()) return std::nullopt;
    LrcLibTrack t;
    // A missing or null text stays empty, but one of another type rejects the record.
    for (auto [key, field] :
         {std::pair{"plainLyrics", &t.plain_lyrics}, std::pair{"syncedLyrics", &t.synced_lyrics}}) {
        const JsonValue* m = find_member(v, key);
        if (!m || m->IsNull()) continue;
        if (!m->IsString()) return std::nullopt;
        field->emplace(as_view(*m));
    }
    if (const JsonValue* m = find_member(v, "instrumental"); m && !m->IsNull()) {
        if (!m->IsBool()) return std::nullopt;
        t.instrumental = m->GetBool();
    }
    return t;
}

HttpRequest service_request(App& app, const std::string& path_and_query) {
    HttpRequest req;
    req.url = app.config.lrclib_url + "/api" + path_and_query;
    // The service asks callers to name the program, its version and a link.
    req.headers.emplace_back("User-Agent", std::string(kUserAgent) + " (+" + app.config.site_url + ")");
    // Counted for each request on its own, so an exact lookup followed by a search may take up to
    // twice this.
    req.timeout = app.config.lyrics_timeout;
    return req;
}

// The exact lookup: one record, usable or not.
Result<std::optional<Lyrics>> get_exact(App& app, HttpClient& client, const std::string& title,
                                        const std::string& artist, double duration_secs) {
    auto reply = client.send(service_request(
        app, "/get?track_name=" + encode_query_value(title) + "&artist_name=" + encode_query_value(artist) +
                 "&duration=" + std::to_string(lyrics_duration(duration_secs))));
    if (!reply) return fail(reply.error());
    if (!is_success(*reply) || reply->body_error) return std::optional<Lyrics>();
    auto doc = parse_json(reply->body, reply_limits(reply->body));
    if (!doc) return std::optional<Lyrics>();
    auto track = parse_track(*doc);
    if (!track) return std::optional<Lyrics>();
    return usable_lyrics(*track);
}

// The search: the first record with synchronised lyrics, else the first usable one.
Result<std::optional<Lyrics>> search_fallback(App& app, HttpClient& client, const std::string& title,
                                              const std::string& artist) {
    auto reply = client.send(service_request(app, "/search?track_name=" + encode_query_value(title) +
                                                      "&artist_name=" + encode_query_value(artist)));
    if (!reply) return fail(reply.error());
    if (!is_success(*reply) || reply->body_error) return std::optional<Lyrics>();
    auto doc = parse_json(reply->body, reply_limits(reply->body));
    if (!doc || !doc->IsArray()) return std::optional<Lyrics>();
    std::vector<LrcLibTrack> tracks;
    for (const auto& v : doc->GetArray()) {
        auto t = parse_track(v);
        // One malformed record discards the whole reply, including good records before it.
        if (!t) return std::optional<Lyrics>();
        tracks.push_back(std::move(*t));
    }
    std::optional<Lyrics> first;
    for (const auto& t : tracks) {
        auto l = usable_lyrics(t);
        if (!l) continue;
        // Given a plain-only record followed by a synced one, the second is returned; the first is
        // used only if no synced record turns up.
        if (l->synced) return l;
        if (!first) first = std::move(l);
    }
    return first;
}

} // namespace

// The clamp comes before the cast because converting a double outside the range of long long is
// undefined. 212.5 gives 213, and NaN or an infinity gives 0.
long long lyrics_duration(double duration_secs) {
    if (!std::isfinite(duration_secs)) return 0;
    return static_cast<long long>(std::round(std::clamp(duration_secs, -1e15, 1e15)));
}

Result<std::optional<Lyrics>> fetch_lyrics(App& app, const std::string& title, const std::string& artist,
                                           double duration_secs) {
    // Shared by both requests, so the search can reuse the connection of the exact lookup.
    HttpClient client;
    auto exact = get_exact(app, client, title, artist, duration_secs);
    // Returns on a failure as well as on a hit; only an empty answer leads to the search.
    if (!exact || *exact) return exact;
    return search_fallback(app, client, title, artist);
}

} // namespace cadenza
