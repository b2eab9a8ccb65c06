// Remote control between the account's devices: heartbeats (held as long polls),
// the device list, commands, the choice of output and leaving. Listens noticed
// in the heartbeats are written to the account's history here.

#include "base/json.hpp"
#include "net/music_routes.hpp"
#include "server/handlers.hpp"
#include "server/routes.hpp"

namespace cadenza::server {

namespace {

constexpr std::size_t kMaxIdLength = 200;
constexpr std::size_t kMaxState = 64 * 1024;

Answer<std::string> device_id_of(const JsonValue& body) {
    auto id = text_member(body, "deviceId");
    if (!id) return id;
    if (id->empty() || id->size() > kMaxIdLength)
        return refuse(400, "richiesta non valida: \"deviceId\" non valido");
    return id;
}

std::string text_or_empty(const JsonValue& body, std::string_view key, std::size_t cap) {
    const auto* v = find_member(body, key);
    if (!v || !v->IsString()) return {};
    auto text = std::string(as_view(*v));
    if (text.size() > cap) text.resize(cap);
    return text;
}

void record_listens(ServerContext& ctx, const std::vector<Listen>& listens) {
    if (listens.empty()) return;
    Locked g(ctx.store.lock);
    for (const auto& l : listens) {
        Stmt s(ctx.store, "INSERT INTO listens(user_id, track_id, at, item) VALUES(?, ?, ?, ?)");
        s.bind(1, l.user_id).bind(2, l.track_id).bind(3, now_ms()).bind(4, l.item);
        (void)s.run();
    }
}

void remember_device(ServerContext& ctx, int64_t user_id, const Heartbeat& beat) {
    Locked g(ctx.store.lock);
    Stmt s(ctx.store,
           "INSERT INTO devices(user_id, id, name, platform, last_seen) VALUES(?, ?, ?, ?, ?) "
           "ON CONFLICT(user_id, id) DO UPDATE SET name = excluded.name, platform = excluded.platform, "
           "last_seen = excluded.last_seen");
    s.bind(1, user_id).bind(2, beat.device_id).bind(3, beat.name).bind(4, beat.platform).bind(5, now_ms());
    (void)s.run();
}

std::optional<HttpReply> heartbeat_route(ServerContext& ctx, const Account* account, const HttpRequest& req,
                                         const ResponderPtr& responder) {
    auto body = json_object(req);
    if (!body) return refusal_reply(body.error());
    auto id = device_id_of(*body);
    if (!id) return refusal_reply(id.error());
    Heartbeat beat;
    beat.device_id = std::move(*id);
    beat.name = text_or_empty(*body, "name", 200);
    beat.platform = text_or_empty(*body, "platform", 50);
    if (const auto* state = find_member(*body, "state"); state && !state->IsNull()) {
        if (!state->IsObject())
            return error_reply(400, "richiesta non valida: \"state\" deve essere un oggetto");
        beat.state = to_json_text(*state);
        if (beat.state.size() > kMaxState) return error_reply(413, "stato del dispositivo troppo grande");
    } else {
        beat.state = "null";
    }
    const auto* wait = find_member(*body, "wait");
    beat.wait = wait && wait->IsBool() && wait->GetBool();
    remember_device(ctx, account->id, beat);
    HeldAnswer answer;
    answer.answer = [responder](unsigned status, std::string text) {
        responder->respond(json_reply(std::move(text), status));
    };
    answer.on_gone = [responder](std::function<void()> gone) { responder->on_gone(std::move(gone)); };
    record_listens(ctx, heartbeat(ctx.relay, account->id, std::move(beat), std::move(answer)));
    return std::nullopt;
}

HttpReply command_route(ServerContext& ctx, const Account* account, const HttpRequest& req) {
    auto body = json_object(req);
    if (!body) return refusal_reply(body.error());
    auto id = device_id_of(*body);
    if (!id) return refusal_reply(id.error());
    auto action = text_member(*body, "action");
    if (!action) return refusal_reply(action.error());
    if (action->empty() || action->size() > 64)
        return error_reply(400, "richiesta non valida: \"action\" non valida");
    const auto* value = find_member(*body, "value");
    const auto value_json = value ? to_json_text(*value) : std::string("null");
    if (value_json.size() > kMaxState) return error_reply(413, "comando troppo grande");
    if (auto ok = queue_command(ctx.relay, account->id, *id, *action, value_json); !ok)
        return refusal_reply(ok.error());
    return no_content();
}

// A device's request with a body naming it: the device's id, or the refusal.
HttpReply for_device(const Account& account, const HttpRequest& req,
                     const std::function<HttpReply(const Account&, const std::string&)>& fn) {
    auto body = json_object(req);
    if (!body) return refusal_reply(body.error());
    auto id = device_id_of(*body);
    if (!id) return refusal_reply(id.error());
    return fn(account, *id);
}

HttpReply output_route(ServerContext& ctx, const Account& account, const HttpRequest& req) {
    return for_device(account, req, [&](const Account& account, const std::string& id) {
        if (auto ok = set_output(ctx.relay, account.id, id); !ok) return refusal_reply(ok.error());
        return no_content();
    });
}

HttpReply bye_route(ServerContext& ctx, const Account& account, const HttpRequest& req) {
    return for_device(account, req, [&](const Account& account, const std::string& id) {
        bye(ctx.relay, account.id, id);
        return no_content();
    });
}

HttpReply devices_route(ServerContext& ctx, const Account* account) {
    return json_reply(devices_json(ctx.relay, account->id));
}

} // namespace

namespace handlers {

void heartbeat(const Call& c, ResponderPtr responder) {
    if (auto now = heartbeat_route(c.ctx, c.account, c.req, responder)) responder->respond(std::move(*now));
}
HttpReply devices(const Call& c) {
    return devices_route(c.ctx, c.account);
}
HttpReply command(const Call& c) {
    return command_route(c.ctx, c.account, c.req);
}
HttpReply output(const Call& c) {
    return output_route(c.ctx, *c.account, c.req);
}
HttpReply bye(const Call& c) {
    return bye_route(c.ctx, *c.account, c.req);
}

} // namespace handlers

} // namespace cadenza::server
