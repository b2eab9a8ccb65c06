#include "server/data/listens.hpp"

#include "server/data/limits.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>

namespace cadenza::server {

namespace {

// Counting an account's listens walks its index: done for one insert in this
// many, so that the limit holds within a few dozen rows at a small cost.
constexpr int64_t kPruneEvery = 64;

Status prune(Store& store, int64_t user_id) {
    Stmt s(store, "DELETE FROM listens WHERE user_id = ?1 AND id IN (SELECT id FROM listens "
                  "WHERE user_id = ?1 ORDER BY at DESC, id DESC LIMIT -1 OFFSET ?2)");
    s.bind(1, user_id).bind(2, kMaxListensPerAccount);
    return s.run();
}

Status insert_all(Store& store, const std::vector<NewListen>& listens) {
    std::set<int64_t> to_prune;
    Stmt s(store, "INSERT INTO listens(user_id, track_id, at, item) VALUES(?, ?, ?, ?)");
    for (const auto& l : listens) {
        s.reset();
        s.bind(1, l.user_id).bind(2, l.track_id).bind(3, l.at).bind(4, l.item);
        if (auto st = s.run(); !st) return st;
        if (last_insert_id(store) % kPruneEvery == 0) to_prune.insert(l.user_id);
    }
    for (auto user : to_prune)
        if (auto st = prune(store, user); !st) return st;
    return {};
}

// The library's record of the track, else the latest report of it.
Status fill_doc(Store& store, int64_t user_id, TrackPlays& t) {
    Stmt lib(store, "SELECT dto FROM tracks WHERE user_id = ? AND id = ?");
    lib.bind(1, user_id).bind(2, t.track_id);
    if (lib.step()) {
        t.doc = lib.text(0);
        t.in_library = true;
        return {};
    }
    if (auto st = lib.status(); !st) return st;
    Stmt item(
        store,
        "SELECT item FROM listens WHERE user_id = ? AND track_id = ? ORDER BY at DESC, id DESC LIMIT 1");
    item.bind(1, user_id).bind(2, t.track_id);
    if (item.step()) t.doc = item.text(0);
    return item.status();
}

// A listened track's figures: one row of the statistics' single pass.
struct PerTrack {
    std::string track_id;
    int64_t plays = 0;
    int64_t last = 0;
    bool in_library = false;
    std::string artist;
    std::string cover;
};

// Every listened track of the account with its plays, its latest listen and the
// artist and cover of its library record (else of its latest report): one walk
// of the account's range of the (user, track, time) index, each track's latest
// row found by the aggregate, not by a search per track.
Result<std::vector<PerTrack>> per_track(Store& store, int64_t user_id) {
    // The longest read of the store: on the reading connection, so that other
    // accounts' requests do not wait for it.
    Locked g(store.read_lock);
    Stmt s(
        store,
        "WITH per AS (SELECT track_id, COUNT(*) AS plays, MAX(at) AS last, id AS latest "
        "FROM listens WHERE user_id = ?1 GROUP BY track_id), "
        "docs AS (SELECT per.track_id, plays, last, t.dto IS NOT NULL AS lib, COALESCE(t.dto, l.item) AS doc "
        "FROM per LEFT JOIN tracks t ON t.user_id = ?1 AND t.id = per.track_id "
        "LEFT JOIN listens l ON l.id = per.latest) "
        "SELECT track_id, plays, last, lib, CASE WHEN json_valid(doc) THEN doc ->> '$.artist' END, "
        "CASE WHEN json_valid(doc) THEN doc ->> '$.cover' END FROM docs",
        Stmt::OnReader{});
    s.bind(1, user_id);
    std::vector<PerTrack> out;
    while (s.step()) {
        PerTrack t{s.text(0), s.integer(1), s.integer(2), s.integer(3) != 0, {}, {}};
        // Only texts count: a number or an object in those members is no name.
        if (s.type_is_text(4)) t.artist = s.text(4);
        if (s.type_is_text(5)) t.cover = s.text(5);
        out.push_back(std::move(t));
    }
    if (auto st = s.status(); !st) return fail(st.error());
    return out;
}

bool more_played(const PerTrack& a, const PerTrack& b) {
    return a.plays != b.plays ? a.plays > b.plays : a.last > b.last;
}

// The first `limit` tracks in `order`, each with its document.
template <class Order>
Result<std::vector<TrackPlays>> first_tracks(Store& store, int64_t user_id, const std::vector<PerTrack>& per,
                                             int64_t limit, Order order) {
    std::vector<const PerTrack*> ranked;
    for (const auto& t : per)
        ranked.push_back(&t);
    const auto n =
        std::min<std::size_t>(ranked.size(), static_cast<std::size_t>(std::max<int64_t>(limit, 0)));
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(n), ranked.end(),
                      [&](const PerTrack* a, const PerTrack* b) { return order(*a, *b); });
    std::vector<TrackPlays> out;
    Locked g(store.lock);
    for (std::size_t i = 0; i < n; ++i) {
        TrackPlays t{ranked[i]->track_id, ranked[i]->plays, ranked[i]->last, {}, false};
        if (auto st = fill_doc(store, user_id, t); !st) return fail(st.error());
        out.push_back(std::move(t));
    }
    return out;
}

std::vector<ArtistPlays> first_artists(const std::vector<PerTrack>& per, int64_t limit) {
    struct Artist {
        int64_t plays = 0;
        const PerTrack* best = nullptr;       // its most played track
        const PerTrack* best_cover = nullptr; // its most played track with a cover
    };
    std::unordered_map<std::string_view, Artist> artists;
    for (const auto& t : per) {
        if (t.artist.empty()) continue;
        auto& a = artists[t.artist];
        a.plays += t.plays;
        if (!a.best || more_played(t, *a.best)) a.best = &t;
        if (!t.cover.empty() && (!a.best_cover || more_played(t, *a.best_cover))) a.best_cover = &t;
    }
    std::vector<std::pair<std::string_view, Artist>> ranked(artists.begin(), artists.end());
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        if (a.second.plays != b.second.plays) return a.second.plays > b.second.plays;
        if (a.second.best != b.second.best) return more_played(*a.second.best, *b.second.best);
        return a.first < b.first;
    });
    std::vector<ArtistPlays> out;
    for (const auto& [name, a] : ranked) {
        if (static_cast<int64_t>(out.size()) >= limit) break;
        out.push_back(ArtistPlays{std::string(name), a.plays, a.best_cover ? a.best_cover->cover : ""});
    }
    return out;
}

Result<std::vector<PlaylistPlays>> first_playlists(Store& store, int64_t user_id,
                                                   const std::vector<PerTrack>& per, int64_t limit) {
    std::unordered_map<std::string_view, const PerTrack*> by_id;
    for (const auto& t : per)
        by_id.emplace(t.track_id, &t);
    std::vector<PlaylistPlays> all;
    {
        Locked g(store.lock);
        Stmt s(store, "SELECT p.id, p.title, pt.track_id FROM playlists p JOIN playlist_tracks pt "
                      "ON pt.user_id = p.user_id AND pt.playlist_id = p.id WHERE p.user_id = ? "
                      "ORDER BY p.created, p.rowid, pt.position");
        s.bind(1, user_id);
        while (s.step()) {
            auto id = s.text(0);
            if (all.empty() || all.back().id != id)
                all.push_back(PlaylistPlays{std::move(id), s.text(1), {}, 0});
            auto found = by_id.find(s.text(2));
            if (found == by_id.end()) continue;
            auto& p = all.back();
            p.plays += found->second->plays;
            // The cover of its first listened track that the library has with one.
            if (p.cover.empty() && found->second->in_library) p.cover = found->second->cover;
        }
        if (auto st = s.status(); !st) return fail(st.error());
    }
    std::erase_if(all, [](const PlaylistPlays& p) { return p.plays == 0; });
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.plays > b.plays; });
    if (static_cast<int64_t>(all.size()) > limit)
        all.resize(static_cast<std::size_t>(std::max<int64_t>(limit, 0)));
    return all;
}

} // namespace

Status record_listens(Store& store, const std::vector<NewListen>& listens) {
    if (listens.empty()) return {};
    Locked g(store.lock);
    if (auto st = exec(store, "BEGIN IMMEDIATE"); !st) return st;
    if (auto st = insert_all(store, listens); !st) {
        (void)exec(store, "ROLLBACK");
        return st;
    }
    return exec(store, "COMMIT");
}

Result<std::vector<HistoryRow>> latest_listens(Store& store, int64_t user_id, std::size_t max_rows,
                                               std::size_t max_bytes) {
    Locked g(store.lock);
    Stmt s(store, "SELECT at, item FROM listens WHERE user_id = ? ORDER BY at DESC, id DESC LIMIT ?");
    s.bind(1, user_id).bind(2, static_cast<int64_t>(max_rows));
    std::vector<HistoryRow> out;
    std::size_t bytes = 0;
    while (s.step()) {
        auto item = s.text(1);
        bytes += item.size();
        if (bytes > max_bytes) break;
        out.push_back(HistoryRow{s.integer(0), std::move(item)});
    }
    if (auto st = s.status(); !st) return fail(st.error());
    return out;
}

Status clear_listens(Store& store, int64_t user_id) {
    Locked g(store.lock);
    Stmt s(store, "DELETE FROM listens WHERE user_id = ?");
    s.bind(1, user_id);
    return s.run();
}

Result<ListenStats> listen_stats(Store& store, int64_t user_id, StatsLimits limits) {
    // The store's lock is taken per query, so that other accounts' requests pass
    // between; the ranking is done here, off the lock.
    auto per = per_track(store, user_id);
    if (!per) return fail(per.error());
    ListenStats out;
    for (const auto& t : *per)
        out.total += t.plays;
    out.distinct_tracks = static_cast<int64_t>(per->size());
    if (per->empty()) return out;
    auto top = first_tracks(store, user_id, *per, limits.tracks, more_played);
    if (!top) return fail(top.error());
    out.top_tracks = std::move(*top);
    auto recent = first_tracks(store, user_id, *per, limits.tracks,
                               [](const PerTrack& a, const PerTrack& b) { return a.last > b.last; });
    if (!recent) return fail(recent.error());
    out.recent = std::move(*recent);
    out.top_artists = first_artists(*per, limits.artists);
    auto playlists = first_playlists(store, user_id, *per, limits.playlists);
    if (!playlists) return fail(playlists.error());
    out.top_playlists = std::move(*playlists);
    return out;
}

} // namespace cadenza::server
