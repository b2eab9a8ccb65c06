// The account's library: the track list, a new index of its folder, the audio
// of one track (with ranges), uploads, the fetch from the archive, the space
// used, and the covers (served to anyone: the page loads them as images).

#include "base/json.hpp"
#include "net/music_routes.hpp"
#include "server/data/tracks.hpp"
#include "server/handlers.hpp"
#include "server/music.hpp"
#include "server/routes.hpp"

#include <fstream>

namespace cadenza::server {

namespace fs = std::filesystem;

namespace {

// The longest query a fetch takes, in bytes and in words.
constexpr std::size_t kMaxFetchQuery = 256;
// Counted by words_of; the refusal in fetch() spells this number out, so the two change together.
constexpr std::size_t kMaxFetchWords = 16;

// Drops the kept list and raises the generation under one lock. The raise matters even when no
// list is kept: it tells a tracks() call that is still reading the store that its result is out of
// date.
void forget_track_list(ServerContext& ctx, int64_t user_id) {
    std::lock_guard g(ctx.track_lists.lock);
    ctx.track_lists.lists.erase(user_id);
    ++ctx.track_lists.generation[user_id];
}

// The list as it is kept: every request shares the one text.
HttpReply shared_json_reply(std::shared_ptr<const std::string> body) {
    HttpReply reply;
    reply.shared_body = std::move(body);
    return reply;
}

// Answers the kept list when there is one; otherwise builds it with the lock released, so that one
// account's slow read does not hold up the others, and keeps it only if nothing changed meanwhile.
HttpReply tracks(ServerContext& ctx, const Account& account) {
    uint64_t generation = 0;
    {
        std::lock_guard g(ctx.track_lists.lock);
        if (auto found = ctx.track_lists.lists.find(account.id); found != ctx.track_lists.lists.end())
            return shared_json_reply(found->second);
        // Must be read before the store is: a change made during the read then shows as a
        // different number. An account not seen before starts at 0.
        generation = ctx.track_lists.generation[account.id];
    }
    auto body = track_list_json(ctx.store, account.id);
    if (!body) return error_reply(500, body.error().display());
    auto shared = std::make_shared<const std::string>(std::move(*body));
    {
        std::lock_guard g(ctx.track_lists.lock);
        // Say 4 was noted above and an upload raised it to 5 during the read: this request still
        // gets its list, but the list is not kept and the next request builds a new one.
        if (ctx.track_lists.generation[account.id] == generation) ctx.track_lists.lists[account.id] = shared;
    }
    return shared_json_reply(std::move(shared));
}

// The list is forgotten twice. The first time makes requests during the scan read the store again;
// the second drops whatever they kept from a half-done scan. The second comes before the status
// check, since a failed scan may have changed some tracks too.
HttpReply rescan(ServerContext& ctx, const Account& account) {
    forget_track_list(ctx, account.id);
    auto status = rescan_account(ctx.store, account, ctx.config.public_url);
    forget_track_list(ctx, account.id);
    if (!status) return error_reply(500, status.error().display());
    return no_content();
}

// Answers the whole file, or one slice of it when the request has a usable range. The file is only
// described here, by path, offset and length; its bytes are not read.
HttpReply stream(ServerContext& ctx, const Account& account, const HttpRequest& req, const std::string& id) {
    auto track = track_file(ctx.store, account, id);
    if (!track) return refusal_reply(track.error());
    const auto& file = track->path;
    std::error_code ec;
    const auto total = fs::file_size(file, ec);
    if (ec) return error_reply(404, "file del brano mancante");
    HttpReply reply;
    reply.content_type = std::string(content_type_of(track->format));
    reply.headers.emplace_back("Accept-Ranges", "bytes");
    reply.file = FileSlice{file, 0, total};
    // Without a range, or with one that parse_range gives nothing for, the reply stays the whole
    // file with its default status.
    if (!req.range.empty()) {
        if (auto range = parse_range(req.range, total)) {
            if (range->unsatisfiable) {
                auto refused = error_reply(416, "intervallo non disponibile");
                // The star form carries only the total size, from which the player can ask again
                // within bounds.
                refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
                return refused;
            }
            reply.status = 206;
            reply.file = FileSlice{file, range->offset, range->length};
            // The last position is inclusive, hence the -1: offset 100 and length 50 of a 500-byte
            // file give "bytes 100-149/500".
            reply.headers.emplace_back("Content-Range",
                                       "bytes " + std::to_string(range->offset) + "-" +
                                           std::to_string(range->offset + range->length - 1) + "/" +
                                           std::to_string(total));
        }
    }
    return reply;
}

HttpReply upload(ServerContext& ctx, const Account& account, const HttpRequest& req) {
    auto name = clean_upload_name(req.filename);
    if (!name) return refusal_reply(name.error());
    // The body arrived in a file under DATA/tmp: accepted, it moves into the account's folder.
    auto added = add_track_file(ctx.store, account, *name, req.body_file, ctx.config.public_url);
    if (!added) return refusal_reply(added.error());
    // Only a result that carries a track touches the kept list. It has to go after the file was
    // added: forgotten earlier, the old list could be built and kept again.
    if (added->track) forget_track_list(ctx, account.id);
    JsonOut out;
    // "duplicate" is in every accepted answer, "track" only when add_track_file gave one.
    out.begin_object().member("duplicate", added->duplicate);
    if (added->track) {
        out.key("track");
        write_track(out, *added->track);
    }
    out.end_object();
    return json_reply(out.take());
}

// The one shape of every fetch answer. The two flags are independent: a song already in the
// library is both "ok" and "saltato", a failure is not "ok" but "saltato".
HttpReply fetch_answer(unsigned status, bool ok, bool skipped, std::string_view message) {
    JsonOut out;
    out.begin_object().member("ok", ok).member("saltato", skipped).member("messaggio", message).end_object();
    return json_reply(out.take(), status);
}

// The checks on the account, the request and the configuration come first, so that a refused fetch
// never searches the archive or copies a file.
HttpReply fetch(ServerContext& ctx, const Account& account, const HttpRequest& req) {
    if (!account.library_access)
        return fetch_answer(402, false, true, "La ricerca di canzoni è riservata agli abbonati.");
    auto body = json_object(req);
    if (!body) return fetch_answer(400, false, true, body.error().text);
    auto query = text_member(*body, "query");
    if (!query) return fetch_answer(400, false, true, query.error().text);
    // A song is named in a few words; a longer query only costs the archive's time.
    if (query->size() > kMaxFetchQuery || words_of(*query).size() > kMaxFetchWords)
        return fetch_answer(400, false, true, "La ricerca è troppo lunga: usa al massimo 16 parole.");
    if (!ctx.config.archive)
        return fetch_answer(503, false, true, "La ricerca non è attiva su questo server.");
    auto match = best_match(ctx.archive, *ctx.config.archive, covers_dir(ctx.store), *query);
    // A search without a result is an ordinary answer: status 200, with "ok" false.
    if (!match) return fetch_answer(200, false, true, "Non ho trovato nessuna canzone per «" + *query + "».");
    const auto label = match->artist.empty() ? match->title : match->title + " – " + match->artist;

    // A copy of the archive's file is what joins the library: the archive keeps its own.
    std::error_code ec;
    // Measured before the copy, so an oversized file never takes up space in the temporary folder.
    const auto size = fs::file_size(match->path, ec);
    if (ec || size > routes::kMaxTrackBytes)
        return fetch_answer(500, false, true, "Il file trovato è troppo grande.");
    // The random part keeps fetches that run at the same time from writing to one file.
    const auto copy = temp_dir(ctx.store) / ("fetch-" + random_hex(8) + ".part");
    // Removes the copy on every way out below, including a copy that broke off halfway. If the
    // file has already moved away there is nothing to remove, and the error code keeps the
    // destructor from throwing. It holds a reference, so `copy` must be declared before it.
    struct Remove {
        const fs::path& path;
        ~Remove() {
            std::error_code e;
            fs::remove(path, e);
        }
    } remove{copy};
    if (!fs::copy_file(match->path, copy, ec) || ec)
        return fetch_answer(500, false, true, "Il file trovato non è leggibile.");
    // The archive's own file name is used if it passes the rules for uploads; otherwise a fixed
    // name stands in, and the fetch goes on.
    auto name = clean_upload_name(match->path.filename().string());
    auto added = add_track_file(ctx.store, account, name ? *name : std::string("canzone.mp3"), copy,
                                ctx.config.public_url);
    if (!added) return fetch_answer(added.error().status, false, true, added.error().text);
    if (added->track) forget_track_list(ctx, account.id);
    if (added->duplicate) return fetch_answer(200, true, true, "«" + label + "» è già nella tua libreria.");
    return fetch_answer(200, true, false, "Aggiunta alla libreria: «" + label + "».");
}

// "graceUntil" is always present, null when the account has none; its key is written first, so
// exactly one value must follow it.
HttpReply usage(ServerContext& ctx, const Account& account) {
    JsonOut out;
    out.begin_object().member("scope", "own").member("usedBytes", used_bytes(ctx.store, account));
    out.member("quotaBytes", account.quota_bytes).member("readOnly", account.read_only).key("graceUntil");
    if (account.grace_until)
        out.value(*account.grace_until);
    else
        out.null();
    out.end_object();
    return json_reply(out.take());
}

// Accepts 1 to 16 lowercase hex digits and then exactly ".jpg" or ".png": "0a1f.jpg" passes,
// "0A1F.jpg" and "0a.b.jpg" do not. A slash or ".." cannot pass, so the name stays within the
// covers folder when it is joined to the path.
bool is_cover_name(std::string_view name) {
    const auto dot = name.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot > 16) return false;
    for (char c : name.substr(0, dot))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    const auto ext = name.substr(dot);
    return ext == ".jpg" || ext == ".png";
}

HttpReply cover(ServerContext& ctx, const std::string& name) {
    if (!is_cover_name(name)) return error_reply(404, "copertina sconosciuta");
    const auto path = covers_dir(ctx.store) / name;
    std::error_code ec;
    // Looks at the entry itself without following it, so a symbolic link is not a regular file
    // here and gets the 404.
    const auto st = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(st)) return error_reply(404, "copertina sconosciuta");
    const auto size = fs::file_size(path, ec);
    if (ec) return error_reply(404, "copertina sconosciuta");
    HttpReply reply;
    reply.content_type = name.ends_with(".png") ? "image/png" : "image/jpeg";
    // Browsers may keep the image for a year (31536000 seconds) without asking again: a different
    // picture needs a different name.
    reply.headers.emplace_back("Cache-Control", "public, max-age=31536000, immutable");
    reply.file = FileSlice{path, 0, size};
    return reply;
}

} // namespace

namespace handlers {

// These wrappers unpack the Call. Those that read *c.account need a route whose access level
// guarantees an account, and those that read captures[0] need a pattern with a capture. The
// server:: prefix reaches the function above, which its namesake here would otherwise hide.
HttpReply tracks(const Call& c) {
    return server::tracks(c.ctx, *c.account);
}
HttpReply rescan(const Call& c) {
    return server::rescan(c.ctx, *c.account);
}
HttpReply stream(const Call& c) {
    return server::stream(c.ctx, *c.account, c.req, c.captures[0]);
}
HttpReply upload(const Call& c) {
    return server::upload(c.ctx, *c.account, c.req);
}
HttpReply fetch(const Call& c) {
    return server::fetch(c.ctx, *c.account, c.req);
}
HttpReply usage(const Call& c) {
    return server::usage(c.ctx, *c.account);
}
// Uses no account, so it can serve a route that is open to anyone.
HttpReply cover(const Call& c) {
    return server::cover(c.ctx, c.captures[0]);
}

} // namespace handlers

} // namespace cadenza::server
