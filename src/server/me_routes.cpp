// The account's own data: statistics, plan, storage, favorites, listens and
// playlists.

#include "base/json.hpp"
#include "server/handlers.hpp"
#include "server/music.hpp"
#include "server/routes.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace cadenza::server {

namespace {

constexpr std::size_t kMaxHistory = 3000;
constexpr std::size_t kMaxTextField = 4096;

HttpReply failed(const AppError& e) {
    return error_reply(500, e.display());
}

// ---- statistics ----

struct Counted {
    std::string track_id;
    int64_t plays = 0;
    int64_t last = 0;
    std::string item; // the latest listen's description
};

HttpReply stats(ServerContext& ctx, const Account& account) {
    std::vector<Counted> counted;
    std::unordered_map<std::string, std::string> dtos;
    std::vector<std::pair<std::string, std::string>> playlists; // id, title
    std::unordered_map<std::string, std::vector<std::string>> playlist_tracks;
    {
        Locked g(ctx.store.lock);
        Stmt s(ctx.store,
               "SELECT track_id, COUNT(*), MAX(at), (SELECT item FROM listens l2 WHERE l2.user_id = "
               "l.user_id AND l2.track_id = l.track_id ORDER BY at DESC LIMIT 1) "
               "FROM listens l WHERE user_id = ? GROUP BY track_id");
        s.bind(1, account.id);
        while (s.step())
            counted.push_back(Counted{s.text(0), s.integer(1), s.integer(2), s.text(3)});
        if (auto st = s.status(); !st) return failed(st.error());
        Stmt t(ctx.store, "SELECT t.id, t.dto FROM tracks t WHERE t.user_id = ? AND t.id IN "
                          "(SELECT DISTINCT track_id FROM listens WHERE user_id = ?)");
        t.bind(1, account.id).bind(2, account.id);
        while (t.step())
            dtos.emplace(t.text(0), t.text(1));
        if (auto st = t.status(); !st) return failed(st.error());
        Stmt p(ctx.store, "SELECT id, title FROM playlists WHERE user_id = ? ORDER BY created");
        p.bind(1, account.id);
        while (p.step())
            playlists.emplace_back(p.text(0), p.text(1));
        Stmt pt(ctx.store,
                "SELECT playlist_id, track_id FROM playlist_tracks WHERE user_id = ? ORDER BY position");
        pt.bind(1, account.id);
        while (pt.step())
            playlist_tracks[pt.text(0)].push_back(pt.text(1));
        if (auto st = pt.status(); !st) return failed(st.error());
    }

    // A listened track as the page shows it: the library's record, or what the
    // device reported when the library no longer has it.
    auto track_json = [&](const Counted& c, JsonOut& out) {
        auto found = dtos.find(c.track_id);
        auto doc = parse_json(found != dtos.end() ? found->second : c.item);
        out.begin_object();
        if (doc && doc->IsObject()) {
            for (auto it = doc->MemberBegin(); it != doc->MemberEnd(); ++it) {
                out.key(as_view(it->name)).value(it->value);
            }
        }
        if (found == dtos.end()) out.member("id", c.track_id);
        out.member("plays", c.plays).member("lastPlayedAt", iso_time(c.last)).end_object();
    };
    auto field = [&](const Counted& c, std::string_view key) -> std::string {
        auto found = dtos.find(c.track_id);
        auto doc = parse_json(found != dtos.end() ? found->second : c.item);
        if (!doc || !doc->IsObject()) return {};
        const auto* v = find_member(*doc, key);
        return v && v->IsString() ? std::string(as_view(*v)) : std::string();
    };

    int64_t total = 0;
    std::unordered_map<std::string, int64_t> plays_of;
    for (const auto& c : counted) {
        total += c.plays;
        plays_of[c.track_id] = c.plays;
    }
    auto by_plays = counted;
    std::stable_sort(by_plays.begin(), by_plays.end(), [](const Counted& a, const Counted& b) {
        return a.plays != b.plays ? a.plays > b.plays : a.last > b.last;
    });
    auto by_recent = counted;
    std::sort(by_recent.begin(), by_recent.end(),
              [](const Counted& a, const Counted& b) { return a.last > b.last; });

    JsonOut out;
    out.begin_object();
    out.key("topPlaylists").begin_array();
    {
        struct Ranked {
            std::string id, title, cover;
            int64_t plays;
        };
        std::vector<Ranked> ranked;
        for (const auto& [id, title] : playlists) {
            int64_t plays = 0;
            std::string cover;
            for (const auto& t : playlist_tracks[id]) {
                if (auto p = plays_of.find(t); p != plays_of.end()) plays += p->second;
                if (cover.empty()) {
                    if (auto d = dtos.find(t); d != dtos.end()) {
                        auto doc = parse_json(d->second);
                        if (doc && doc->IsObject())
                            if (const auto* c = find_member(*doc, "cover"); c && c->IsString())
                                cover = as_view(*c);
                    }
                }
            }
            if (plays > 0) ranked.push_back(Ranked{id, title, cover, plays});
        }
        std::stable_sort(ranked.begin(), ranked.end(), [](auto& a, auto& b) { return a.plays > b.plays; });
        if (ranked.size() > 6) ranked.resize(6);
        for (const auto& r : ranked) {
            out.begin_object().member("id", r.id).member("title", r.title).key("cover");
            if (r.cover.empty())
                out.null();
            else
                out.value(r.cover);
            out.member("plays", r.plays).end_object();
        }
    }
    out.end_array();
    out.key("topTracks").begin_array();
    for (std::size_t i = 0; i < by_plays.size() && i < 12; ++i)
        track_json(by_plays[i], out);
    out.end_array();
    out.key("topArtists").begin_array();
    {
        struct Artist {
            std::string name, cover;
            int64_t plays = 0;
            std::size_t order = 0;
        };
        std::map<std::string, Artist> artists;
        for (const auto& c : by_plays) {
            const auto name = field(c, "artist");
            if (name.empty()) continue;
            auto& a = artists[name];
            if (a.name.empty()) {
                a.name = name;
                a.order = artists.size();
            }
            a.plays += c.plays;
            if (a.cover.empty()) a.cover = field(c, "cover");
        }
        std::vector<Artist> ranked;
        for (auto& [_, a] : artists)
            ranked.push_back(a);
        std::sort(ranked.begin(), ranked.end(), [](auto& a, auto& b) {
            return a.plays != b.plays ? a.plays > b.plays : a.order < b.order;
        });
        for (std::size_t i = 0; i < ranked.size() && i < 12; ++i) {
            out.begin_object().member("name", ranked[i].name).member("plays", ranked[i].plays).key("cover");
            if (ranked[i].cover.empty())
                out.null();
            else
                out.value(ranked[i].cover);
            out.end_object();
        }
    }
    out.end_array();
    out.key("recent").begin_array();
    for (std::size_t i = 0; i < by_recent.size() && i < 12; ++i)
        track_json(by_recent[i], out);
    out.end_array();
    out.member("totalListens", total).member("distinctTracks", static_cast<int64_t>(counted.size()));
    out.end_object();
    return json_reply(out.take());
}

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
    Locked g(ctx.store.lock);
    Stmt s(ctx.store,
           "SELECT track_id, added FROM favorites WHERE user_id = ? ORDER BY added DESC, rowid DESC");
    s.bind(1, account.id);
    JsonOut out;
    out.begin_array();
    while (s.step())
        out.begin_object()
            .member("trackId", s.text(0))
            .member("addedAt", iso_time(s.integer(1)))
            .end_object();
    if (auto st = s.status(); !st) return failed(st.error());
    out.end_array();
    return json_reply(out.take());
}

HttpReply set_favorite(ServerContext& ctx, const Account& account, const std::string& track_id, bool on) {
    if (on) {
        auto known = has_track(ctx.store, account.id, track_id);
        if (!known) return failed(known.error());
        if (!*known) return error_reply(404, "brano sconosciuto");
    }
    Locked g(ctx.store.lock);
    Stmt s(ctx.store, on ? "INSERT OR IGNORE INTO favorites(user_id, track_id, added) VALUES(?, ?, ?)"
                         : "DELETE FROM favorites WHERE user_id = ? AND track_id = ?");
    s.bind(1, account.id).bind(2, track_id);
    if (on) s.bind(3, now_ms());
    if (auto st = s.run(); !st) return failed(st.error());
    return no_content();
}

HttpReply history(ServerContext& ctx, const Account& account) {
    Locked g(ctx.store.lock);
    Stmt s(ctx.store, "SELECT at, item FROM listens WHERE user_id = ? ORDER BY at DESC, id DESC LIMIT ?");
    s.bind(1, account.id).bind(2, static_cast<int64_t>(kMaxHistory));
    std::string body = "[";
    bool first = true;
    while (s.step()) {
        // The stored description is an object: the time goes in front of it.
        auto item = s.text(1);
        if (item.size() < 2 || item.front() != '{') continue;
        if (!first) body += ',';
        first = false;
        body += "{\"at\":\"" + iso_time(s.integer(0)) + "\"";
        if (item != "{}")
            body += "," + item.substr(1);
        else
            body += "}";
    }
    if (auto st = s.status(); !st) return failed(st.error());
    body += ']';
    return json_reply(std::move(body));
}

HttpReply clear_history(ServerContext& ctx, const Account& account) {
    Locked g(ctx.store.lock);
    Stmt s(ctx.store, "DELETE FROM listens WHERE user_id = ?");
    s.bind(1, account.id);
    if (auto st = s.run(); !st) return failed(st.error());
    return no_content();
}

// ---- playlists ----

void write_playlist(Store& store, JsonOut& out, int64_t user_id, const std::string& id,
                    const std::string& title, const std::string& description) {
    out.begin_object().member("id", id).member("title", title).member("description", description);
    out.key("tracks").begin_array();
    Stmt t(store,
           "SELECT track_id FROM playlist_tracks WHERE user_id = ? AND playlist_id = ? ORDER BY position");
    t.bind(1, user_id).bind(2, id);
    while (t.step())
        out.value(t.text(0));
    out.end_array().end_object();
}

HttpReply list_playlists(ServerContext& ctx, const Account& account) {
    Locked g(ctx.store.lock);
    Stmt s(ctx.store,
           "SELECT id, title, description FROM playlists WHERE user_id = ? ORDER BY created, rowid");
    s.bind(1, account.id);
    JsonOut out;
    out.begin_array();
    while (s.step())
        write_playlist(ctx.store, out, account.id, s.text(0), s.text(1), s.text(2));
    if (auto st = s.status(); !st) return failed(st.error());
    out.end_array();
    return json_reply(out.take());
}

Answer<std::pair<std::string, std::string>> playlist_fields(const HttpRequest& req) {
    auto body = json_object(req);
    if (!body) return std::unexpected(body.error());
    auto title = text_member(*body, "title");
    if (!title) return std::unexpected(title.error());
    std::string description;
    if (const auto* d = find_member(*body, "description"); d && !d->IsNull()) {
        if (!d->IsString()) return refuse(400, "richiesta non valida: \"description\" deve essere un testo");
        description = as_view(*d);
    }
    if (title->size() > kMaxTextField || description.size() > kMaxTextField)
        return refuse(400, "titolo o descrizione troppo lunghi");
    return std::make_pair(std::move(*title), std::move(description));
}

HttpReply create_playlist(ServerContext& ctx, const Account& account, const HttpRequest& req) {
    auto fields = playlist_fields(req);
    if (!fields) return refusal_reply(fields.error());
    const auto id = "pl_" + random_hex(8);
    Locked g(ctx.store.lock);
    Stmt s(ctx.store,
           "INSERT INTO playlists(user_id, id, title, description, created) VALUES(?, ?, ?, ?, ?)");
    s.bind(1, account.id).bind(2, id).bind(3, fields->first).bind(4, fields->second).bind(5, now_ms());
    if (auto st = s.run(); !st) return failed(st.error());
    JsonOut out;
    write_playlist(ctx.store, out, account.id, id, fields->first, fields->second);
    return json_reply(out.take());
}

bool playlist_exists(Store& store, int64_t user_id, const std::string& id) {
    Stmt s(store, "SELECT 1 FROM playlists WHERE user_id = ? AND id = ?");
    s.bind(1, user_id).bind(2, id);
    return s.step();
}

HttpReply update_playlist(ServerContext& ctx, const Account& account, const std::string& id,
                          const HttpRequest& req) {
    auto fields = playlist_fields(req);
    if (!fields) return refusal_reply(fields.error());
    Locked g(ctx.store.lock);
    Stmt s(ctx.store, "UPDATE playlists SET title = ?, description = ? WHERE user_id = ? AND id = ?");
    s.bind(1, fields->first).bind(2, fields->second).bind(3, account.id).bind(4, id);
    if (auto st = s.run(); !st) return failed(st.error());
    if (changes(ctx.store) == 0) return error_reply(404, "playlist sconosciuta");
    return no_content();
}

HttpReply delete_playlist(ServerContext& ctx, const Account& account, const std::string& id) {
    Locked g(ctx.store.lock);
    Stmt s(ctx.store, "DELETE FROM playlists WHERE user_id = ? AND id = ?");
    s.bind(1, account.id).bind(2, id);
    if (auto st = s.run(); !st) return failed(st.error());
    if (changes(ctx.store) == 0) return error_reply(404, "playlist sconosciuta");
    return no_content();
}

HttpReply add_to_playlist(ServerContext& ctx, const Account& account, const std::string& id,
                          const HttpRequest& req) {
    auto body = json_object(req);
    if (!body) return refusal_reply(body.error());
    auto track = text_member(*body, "trackId");
    if (!track) return refusal_reply(track.error());
    auto known = has_track(ctx.store, account.id, *track);
    if (!known) return failed(known.error());
    Locked g(ctx.store.lock);
    if (!playlist_exists(ctx.store, account.id, id)) return error_reply(404, "playlist sconosciuta");
    if (!*known) return error_reply(404, "brano sconosciuto");
    Stmt s(ctx.store, "INSERT OR IGNORE INTO playlist_tracks(user_id, playlist_id, position, track_id) "
                      "VALUES(?1, ?2, (SELECT COALESCE(MAX(position), 0) + 1 FROM playlist_tracks "
                      "WHERE user_id = ?1 AND playlist_id = ?2), ?3)");
    s.bind(1, account.id).bind(2, id).bind(3, *track);
    if (auto st = s.run(); !st) return failed(st.error());
    return no_content();
}

HttpReply remove_from_playlist(ServerContext& ctx, const Account& account, const std::string& id,
                               const std::string& track) {
    Locked g(ctx.store.lock);
    if (!playlist_exists(ctx.store, account.id, id)) return error_reply(404, "playlist sconosciuta");
    Stmt s(ctx.store, "DELETE FROM playlist_tracks WHERE user_id = ? AND playlist_id = ? AND track_id = ?");
    s.bind(1, account.id).bind(2, id).bind(3, track);
    if (auto st = s.run(); !st) return failed(st.error());
    return no_content();
}

} // namespace

namespace handlers {

HttpReply stats(const Call& c) {
    return server::stats(c.ctx, *c.account);
}
HttpReply plan(const Call& c) {
    return server::plan(*c.account);
}
HttpReply favorites(const Call& c) {
    return server::favorites(c.ctx, *c.account);
}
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
HttpReply remove_from_playlist(const Call& c) {
    return server::remove_from_playlist(c.ctx, *c.account, c.captures[0], c.captures[1]);
}

} // namespace handlers

} // namespace cadenza::server
