#include "server/routes.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "net/music_routes.hpp"

#include <boost/asio/post.hpp>

#include <ctime>

namespace cadenza::server {

HttpReply json_reply(std::string body, unsigned status) {
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

HttpReply error_reply(unsigned status, std::string_view text) {
    JsonOut out;
    out.begin_object().member("error", text).end_object();
    return json_reply(out.take(), status);
}

HttpReply refusal_reply(const Refusal& refusal) {
    return error_reply(refusal.status, refusal.text);
}

std::vector<std::string> path_segments(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    if (!path.empty() && path.front() == '/') start = 1;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto piece =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        auto decoded = percent_decode(piece);
        out.push_back(decoded ? *decoded : std::string("\x01")); // never matches a route
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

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

HttpReply with_account(ServerContext& ctx, const HttpRequest& req, bool library,
                       const std::function<HttpReply(const Account&)>& fn) {
    auto account = authenticate(ctx, req);
    if (!account) return refusal_reply(account.error());
    if (library)
        if (auto ok = require_library(*account); !ok) return refusal_reply(ok.error());
    return fn(*account);
}

Answer<JsonDoc> json_object(const HttpRequest& req) {
    auto doc = parse_json(req.body, JsonLimits{64, 100'000});
    if (!doc) return refuse(400, "richiesta non valida: " + doc.error().display());
    if (!doc->IsObject()) return refuse(400, "richiesta non valida: serve un oggetto JSON");
    return std::move(*doc);
}

Answer<std::string> text_member(const JsonValue& obj, std::string_view key) {
    const auto* v = find_member(obj, key);
    if (!v || !v->IsString())
        return refuse(400, "richiesta non valida: manca il testo \"" + std::string(key) + "\"");
    return std::string(as_view(*v));
}

std::string iso_time(int64_t ms) {
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[80]; // room for any int fields, so that -O2 sees no truncation
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

namespace {

void serve(ServerContext& ctx, HttpRequest req, ExchangePtr exchange) {
    const auto seg = path_segments(req.path);
    std::optional<HttpReply> reply;
    try {
        HttpReply out;
        if (route_remote(ctx, req, seg, exchange, reply)) {
            // Answered here, or held by the relay.
        } else if (route_account(ctx, req, seg, out) || route_me(ctx, req, seg, out) ||
                   route_library(ctx, req, seg, out)) {
            reply = std::move(out);
        } else {
            reply = error_reply(404, "risorsa non trovata");
        }
    } catch (const std::exception& e) {
        log::error("richiesta {} {}: {}", req.method, req.path, e.what());
        reply = error_reply(500, "errore interno del server");
    }
    if (reply) exchange->respond(std::move(*reply));
}

} // namespace

HttpRoutes make_routes(ServerContext& ctx) {
    HttpRoutes routes;
    routes.body_limit = [&ctx](const std::string& method, const std::string& path) -> std::size_t {
        if (method == "POST" && path == routes::kLibraryUpload) return ctx.config.upload_cap;
        return kMaxJsonBody;
    };
    routes.handle = [&ctx](HttpRequest req, ExchangePtr exchange) {
        boost::asio::post(ctx.workers,
                          [&ctx, req = std::move(req), exchange = std::move(exchange)]() mutable {
                              serve(ctx, std::move(req), std::move(exchange));
                          });
    };
    return routes;
}

} // namespace cadenza::server
