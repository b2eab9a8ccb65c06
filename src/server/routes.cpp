/*
 * Matches each request to a row of one route table, decides from its headers whether to admit it,
 * and runs the row's handler on the worker pool. make_routes builds the admission function: public
 * routes are admitted at once, while the others first pass check_access on a worker. admitted
 * packs the route and account into a handle that posts run, which calls the handler and turns a
 * standard exception into a 500. The context is held by reference throughout, so it must outlive
 * the returned routes and the jobs they post.
 */
#include "server/routes.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "net/music_routes.hpp"
#include "server/handlers.hpp"

#include <boost/asio/post.hpp>

#include <ctime>

namespace cadenza::server {

// The body must already be serialised JSON, as nothing here escapes or checks it.
HttpReply json_reply(std::string body, unsigned status) {
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

// Goes through JsonOut so that quotes in the text are escaped: a text of `x` gives {"error":"x"}.
HttpReply error_reply(unsigned status, std::string_view text) {
    JsonOut out;
    out.begin_object().member("error", text).end_object();
    return json_reply(out.take(), status);
}

HttpReply refusal_reply(const Refusal& refusal) {
    return error_reply(refusal.status, refusal.text);
}

// The lookup has two layers of result. An error means the lookup itself failed and becomes an
// internal refusal, while an empty optional means no account matches the header and becomes the
// 401.
Answer<Account> authenticate(ServerContext& ctx, const HttpRequest& req) {
    auto account = account_for_bearer(ctx.store, req.authorization, ctx.config.token_ttl_days);
    if (!account) return internal(account.error());
    if (!*account) return refuse(401, "accesso richiesto: token mancante o non valido");
    return std::move(**account);
}

Answer<void> require_library(const Account& account) {
    if (!account.library_access) return refuse(402, "la libreria del server è riservata agli abbonati");
    return {};
}

Answer<JsonDoc> json_object(const HttpRequest& req) {
    auto doc = parse_json(req.body, JsonLimits{64, 100'000});
    if (!doc) return refuse(400, "richiesta non valida: " + doc.error().display());
    // Valid JSON such as [1] or "a" parses but is refused here, because the handlers go on to look
    // up members by name, which needs an object.
    if (!doc->IsObject()) return refuse(400, "richiesta non valida: serve un oggetto JSON");
    return std::move(*doc);
}

// An empty string passes, so a caller that needs some text must check for that itself. The result
// is a copy and does not depend on the parsed document staying alive.
Answer<std::string> text_member(const JsonValue& obj, std::string_view key) {
    const auto* v = find_member(obj, key);
    if (!v || !v->IsString())
        return refuse(400, "richiesta non valida: manca il testo \"" + std::string(key) + "\"");
    return std::string(as_view(*v));
}

// Splits the time into whole seconds for the calendar fields and a remainder for the milliseconds:
// 1500 gives 1 second and 500 ms, so "1970-01-01T00:00:01.500Z".
std::string iso_time(int64_t ms) {
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    // gmtime_r fills the caller's own tm, where plain gmtime would share one static buffer between
    // worker threads.
    gmtime_r(&secs, &tm);
    char buf[80]; // room for any int fields, so that -O2 sees no truncation
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

// ---- the route table ----

std::vector<ServerRoute> route_table(const ServerConfig& config) {
    using enum Access;
    using namespace handlers;
    // Body limit of 1 << 20 = 1048576 bytes, used by every row except the upload, which takes its
    // cap from the configuration.
    constexpr auto json = kMaxJsonBody;
    constexpr auto memory = BodyMode::Memory;
    // Wraps a handler that returns its reply, leaving `held` null. run tests `held` to choose how
    // to call the handler, so a row sets exactly one of the two.
    const auto now = [](HttpReply (*fn)(const Call&)) { return RouteWork{fn, nullptr}; };
    // A path of the account routes answers 405 to the methods it does not
    // serve, from the headers; the other paths answer 404, as for an unknown
    // path.
    const auto other_methods = [&](const char* pattern) {
        // make_routes recognises the "*" method and calls this work directly during admission, so
        // it must not block or expect an account.
        return ServerRoute{"*", pattern, Public, json, memory, now(method_not_allowed)};
    };
    return {
        // Sign-in, one-click codes, the identity check and releases.
        {"POST", routes::kLogin, Public, json, memory, now(login)},
        other_methods(routes::kLogin),
        {"POST", "/api/app-auth/start", Public, json, memory, now(sso_start)},
        other_methods("/api/app-auth/start"),
        {"POST", "/api/app-auth/poll", Public, json, memory, now(sso_poll)},
        other_methods("/api/app-auth/poll"),
        {"GET", "/api/auth/verify", SignedIn, json, memory, now(verify)},
        other_methods("/api/auth/verify"),
        {"GET", "/approve", Public, json, memory, now(approve_page)},
        {"POST", "/approve", Public, json, memory, now(approve_submit)},
        other_methods("/approve"),
        {"GET", "/api/releases/{product}/latest", Public, json, memory, now(latest_release)},
        other_methods("/api/releases/{product}/latest"),

        // The account's own data.
        {"GET", "/api/me/stats", Library, json, memory, now(stats)},
        {"GET", "/api/me/plan", SignedIn, json, memory, now(plan)},
        {"GET", "/api/me/favorites", SignedIn, json, memory, now(favorites)},
        {"PUT", "/api/me/favorites/{track}", Library, json, memory, now(add_favorite)},
        {"DELETE", "/api/me/favorites/{track}", Library, json, memory, now(remove_favorite)},
        {"GET", "/api/me/history", Library, json, memory, now(history)},
        {"DELETE", "/api/me/history", Library, json, memory, now(clear_history)},
        {"GET", "/api/playlists", SignedIn, json, memory, now(list_playlists)},
        {"POST", "/api/playlists", SignedIn, json, memory, now(create_playlist)},
        {"PUT", "/api/playlists/{id}", Library, json, memory, now(update_playlist)},
        {"DELETE", "/api/playlists/{id}", Library, json, memory, now(delete_playlist)},
        {"POST", "/api/playlists/{id}/tracks", Library, json, memory, now(add_to_playlist)},
        {"DELETE", "/api/playlists/{id}/tracks/{track}", Library, json, memory, now(remove_from_playlist)},

        // The library: covers are images for the page, served to anyone.
        {"GET", "/covers/{name}", Public, json, memory, now(cover)},
        {"GET", "/api/library/tracks", Library, json, memory, now(tracks)},
        {"POST", "/api/library/rescan", Library, json, memory, now(rescan)},
        {"GET", "/api/library/stream/{id}", Library, json, memory, now(stream)},
        {"POST", routes::kLibraryUpload, Writer, config.upload_cap, BodyMode::File, now(upload)},
        {"POST", "/api/library/fetch", SignedIn, json, memory, now(fetch)},
        {"GET", "/api/library/usage", SignedIn, json, memory, now(usage)},

        // Remote control between the account's devices.
        {"POST", "/api/remote/heartbeat", SignedIn, json, memory, RouteWork{nullptr, heartbeat}},
        {"GET", "/api/remote/devices", SignedIn, json, memory, now(devices)},
        {"POST", "/api/remote/command", Library, json, memory, now(command)},
        {"POST", "/api/remote/output", Library, json, memory, now(output)},
        {"POST", "/api/remote/bye", Library, json, memory, now(bye)},
    };
}

// ---- admission and dispatch ----

namespace {

using Found = FoundRoute<RouteWork>;

// Leaves the handle unset: a refused request has a reply ready and no handler to run.
Admission refused(HttpReply reply) {
    Admission admission;
    admission.refusal = std::move(reply);
    return admission;
}

// The access checks of the route, in order: 401, 402, 403. Runs on a worker:
// the token is looked up in the store.
Answer<std::optional<Account>> check_access(ServerContext& ctx, Access access, const HttpRequest& head) {
    // An empty optional means that no account was asked for, which is a success and not a refusal.
    // make_routes admits public routes without coming here.
    if (access == Access::Public) return std::optional<Account>();
    auto account = authenticate(ctx, head);
    if (!account) return std::unexpected(account.error());
    // Writer includes the Library check, and it comes first: a read-only account without library
    // access gets 402, not 403.
    if (access == Access::Library || access == Access::Writer)
        if (auto ok = require_library(*account); !ok) return std::unexpected(ok.error());
    if (access == Access::Writer && account->read_only)
        return refuse(403, "lo spazio è in sola lettura: non puoi aggiungere canzoni");
    return std::optional<Account>(std::move(*account));
}

// Runs the route's handler on a worker, answering 500 for what escapes it.
void run(ServerContext& ctx, const Found& found, const std::optional<Account>& account, HttpRequest req,
         ResponderPtr responder) {
    // The call only refers to the request and the account, which end with this job. A held handler
    // that answers later must copy what it needs before it returns.
    Call call{ctx, req, account ? &*account : nullptr, found.captures};
    try {
        // A held handler receives the responder and answers through it in its own time, so nothing
        // is sent here after it returns.
        if (found.route->work.held)
            found.route->work.held(call, responder);
        else
            responder->respond(found.route->work.now(call));
    } catch (const std::exception& e) {
        log::error("richiesta {} {}: {}", req.method, req.path, e.what());
        responder->respond(error_reply(500, "errore interno del server"));
    }
    // An upload's file not taken by the handler is dropped.
    if (!req.body_file.empty()) {
        // The request is const to the handler, so the path is still set even after the file was
        // moved elsewhere. Removing a missing file is then harmless, and the error code overload
        // keeps a failed removal from throwing out of the job.
        std::error_code ignored;
        std::filesystem::remove(req.body_file, ignored);
    }
}

// Builds the admission from the route's limits. The account travels inside the handle, so the
// handler sees the one that passed the checks and the token is not looked up again.
Admission admitted(ServerContext& ctx, Found found, std::optional<Account> account) {
    Admission admission;
    admission.body_limit = found.route->body_limit;
    admission.body_mode = found.route->body_mode;
    // A random name per admission keeps uploads that arrive at the same time from writing to the
    // same file.
    if (admission.body_mode == BodyMode::File)
        admission.body_file = ctx.config.upload_dir / ("upload-" + random_hex(16) + ".part");
    // The handle moves its captures into the posted job, which is why it is mutable and why it may
    // be called only once per admission.
    admission.handle = [&ctx, found = std::move(found),
                        account = std::move(account)](HttpRequest req, ResponderPtr responder) mutable {
        boost::asio::post(ctx.workers, [&ctx, found = std::move(found), account = std::move(account),
                                        req = std::move(req), responder = std::move(responder)]() mutable {
            run(ctx, found, account, std::move(req), std::move(responder));
        });
    };
    return admission;
}

} // namespace

// The returned function may answer before it returns or later from a worker, so its caller must
// accept the admission callback on either thread.
HttpRoutes make_routes(ServerContext& ctx) {
    // Built once and shared as const, so threads can search it without a lock. The posted access
    // check keeps its own reference, since the route it found lies in this table.
    auto table = std::make_shared<const std::vector<ServerRoute>>(route_table(ctx.config));
    HttpRoutes routes;
    routes.admit = [&ctx, table](const HttpRequest& head, std::function<void(Admission)> admit) {
        auto found = find_route(*table, head.method, head.path);
        if (!found) return admit(refused(error_reply(404, "risorsa non trovata")));
        // A path's other methods are answered from the headers too.
        if (found->route->method == "*")
            return admit(refused(found->route->work.now(Call{ctx, head, nullptr, found->captures})));
        // Building a public admission needs no store lookup, so it can be done on the calling
        // thread.
        if (found->route->access == Access::Public) return admit(admitted(ctx, std::move(*found), {}));
        // The token is checked under the store's lock: not on the I/O thread.
        boost::asio::post(ctx.workers,
                          [&ctx, table, head, found = std::move(*found), admit = std::move(admit)]() mutable {
                              try {
                                  auto account = check_access(ctx, found.route->access, head);
                                  if (!account) return admit(refused(refusal_reply(account.error())));
                                  admit(admitted(ctx, std::move(found), std::move(*account)));
                              } catch (const std::exception& e) {
                                  // Without this catch, an exception thrown by the store lookup
                                  // would leave the job and the request would get no admission
                                  // answer.
                                  log::error("richiesta {} {}: {}", head.method, head.path, e.what());
                                  admit(refused(error_reply(500, "errore interno del server")));
                              }
                          });
    };
    return routes;
}

} // namespace cadenza::server
