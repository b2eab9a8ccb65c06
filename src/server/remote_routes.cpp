// Remote control between the account's devices: heartbeats (held as long polls),
// the device list, commands, the choice of output and leaving. Listens noticed
// in the heartbeats are written to the account's history here.

#include "base/json.hpp"
#include "base/log.hpp"
#include "net/music_routes.hpp"
#include "server/data/devices.hpp"
#include "server/data/limits.hpp"
#include "server/data/listens.hpp"
#include "server/handlers.hpp"
#include "server/routes.hpp"

#include <mutex>

namespace cadenza::server {

namespace {

// Ids over the limit are refused, not cut like names, since two long ids could become the same
// after a cut.
constexpr std::size_t kMaxIdLength = 200;
// Measured on the state as written out again, not on the request's own text; exactly 65536 bytes
// still pass.
constexpr std::size_t kMaxState = 64 * 1024;
constexpr std::size_t kMaxDeviceName = 200;
constexpr std::size_t kMaxPlatform = 50;

// The id has to be 1 to 200 bytes long. A missing or mistyped member passes on the refusal of
// text_member.
Answer<std::string> device_id_of(const JsonValue& body) {
    auto id = text_member(body, "deviceId");
    if (!id) return id;
    if (id->empty() || id->size() > kMaxIdLength)
        return refuse(400, "richiesta non valida: \"deviceId\" non valido");
    return id;
}

// An optional text member: empty when missing or null, cut to `cap` bytes on a
// character boundary; 400 when it is there with another type.
Answer<std::string> optional_text(const JsonValue& body, std::string_view key, std::size_t cap) {
    const auto* v = find_member(body, key);
    if (!v || v->IsNull()) return std::string();
    if (!v->IsString())
        return refuse(400, "richiesta non valida: \"" + std::string(key) + "\" deve essere un testo");
    auto text = std::string(as_view(*v));
    cut_utf8(text, cap);
    return text;
}

// Every listen noticed by the heartbeats is written here.
void record_heard(ServerContext& ctx, const std::vector<Listen>& listens) {
    // Spares the store a call when a heartbeat completed nothing. One heartbeat can complete two
    // listens: the track just left, and a new one first reported past its threshold.
    if (listens.empty()) return;
    std::vector<NewListen> rows;
    const auto now = now_ms();
    for (const auto& l : listens)
        rows.push_back(NewListen{l.user_id, l.track_id, now, l.item});
    // A failed write is only logged, so the heartbeat is still answered. The relay has already
    // marked the track as counted and will not report this listen again.
    if (auto st = record_listens(ctx.store, rows); !st)
        log::warn("ascolti non registrati: {}", st.error().display());
}

// A returned reply is a refusal for the caller to send. Nullopt means the relay has taken the
// heartbeat and the answer goes through the responder, now or later, so the caller must send
// nothing.
std::optional<HttpReply> heartbeat_route(ServerContext& ctx, const Account* account, const HttpRequest& req,
                                         const ResponderPtr& responder) {
    auto body = json_object(req);
    if (!body) return refusal_reply(body.error());
    auto id = device_id_of(*body);
    if (!id) return refusal_reply(id.error());
    Heartbeat beat;
    beat.device_id = std::move(*id);
    auto name = optional_text(*body, "name", kMaxDeviceName);
    if (!name) return refusal_reply(name.error());
    auto platform = optional_text(*body, "platform", kMaxPlatform);
    if (!platform) return refusal_reply(platform.error());
    beat.name = std::move(*name);
    beat.platform = std::move(*platform);
    if (const auto* state = find_member(*body, "state"); state && !state->IsNull()) {
        if (!state->IsObject())
            return error_reply(400, "richiesta non valida: \"state\" deve essere un oggetto");
        // Writing the parsed object out again guarantees valid JSON, which the relay needs because
        // it splices the text into answers to other devices.
        beat.state = to_json_text(*state);
        if (beat.state.size() > kMaxState) return error_reply(413, "stato del dispositivo troppo grande");
    } else {
        beat.state = "null";
    }
    // Missing or null leaves wait false, and the heartbeat is answered without being held.
    if (const auto* wait = find_member(*body, "wait"); wait && !wait->IsNull()) {
        if (!wait->IsBool())
            return error_reply(400, "richiesta non valida: \"wait\" deve essere vero o falso");
        beat.wait = wait->GetBool();
    }
    // Placed before the call to the relay, which takes beat by move. A failure here is logged and
    // the heartbeat goes on.
    if (auto st = remember_device(ctx.store,
                                  DeviceRow{account->id, beat.device_id, beat.name, beat.platform, now_ms()});
        !st)
        log::warn("dispositivo non registrato: {}", st.error().display());
    // The listens this heartbeat completed are written before it is answered, so a
    // client that asks for its history next finds them there. An answer the relay
    // gives at once is kept until then; a held one comes later anyway.
    struct Deferred {
        // Guards both fields, because the relay may answer from another thread while this one is
        // still writing listens.
        std::mutex lock;
        bool recorded = false;
        std::optional<HttpReply> kept;
    };
    // Shared with the answer function, which for a held heartbeat runs after this route has
    // returned.
    auto deferred = std::make_shared<Deferred>();
    HeldAnswer answer;
    answer.answer = [responder, deferred](unsigned status, std::string text) {
        auto reply = json_reply(std::move(text), status);
        {
            std::lock_guard g(deferred->lock);
            // Before the listens are recorded the reply is kept for the route to send; afterwards
            // it goes straight out. The flag and the reply change under one lock, so it is sent
            // exactly once either way.
            if (!deferred->recorded) {
                deferred->kept = std::move(reply);
                return;
            }
        }
        // Sent outside the lock, which covers only the handover.
        responder->respond(std::move(reply));
    };
    answer.on_gone = [responder](std::function<void()> gone) { responder->on_gone(std::move(gone)); };
    // The relay call runs first, as the argument, and may answer before it returns; record_heard
    // then writes what it noticed.
    record_heard(ctx, heartbeat(ctx.relay, account->id, std::move(beat), std::move(answer)));
    std::optional<HttpReply> kept;
    {
        std::lock_guard g(deferred->lock);
        // Set and collected in one step. A held heartbeat woken while the listens were being
        // written has also left its reply here.
        deferred->recorded = true;
        kept = std::move(deferred->kept);
    }
    if (kept) responder->respond(std::move(*kept));
    return std::nullopt;
}

HttpReply command_route(ServerContext& ctx, const Account* account, const HttpRequest& req) {
    auto body = json_object(req);
    if (!body) return refusal_reply(body.error());
    auto id = device_id_of(*body);
    if (!id) return refusal_reply(id.error());
    auto action = text_member(*body, "action");
    if (!action) return refusal_reply(action.error());
    // Between 1 and 64 bytes; the relay passes the name on without knowing its meaning.
    if (action->empty() || action->size() > 64)
        return error_reply(400, "richiesta non valida: \"action\" non valida");
    const auto* value = find_member(*body, "value");
    // A command without a value carries null, so the receiving device finds the member in each
    // command.
    const auto value_json = value ? to_json_text(*value) : std::string("null");
    if (value_json.size() > kMaxCommandValue) return error_reply(413, "comando troppo grande");
    // Success means the command was queued or handed to a held heartbeat, not that the device has
    // carried it out.
    if (auto ok = queue_command(ctx.relay, account->id, *id, *action, value_json); !ok)
        return refusal_reply(ok.error());
    return no_content();
}

// A device's request with a body naming it: the device's id, or the refusal.
HttpReply for_device(const Account& account, const HttpRequest& req,
                     const std::function<HttpReply(const Account&, const std::string&)>& fn) {
    // Both checks come before fn, which therefore runs only with a usable id.
    auto body = json_object(req);
    if (!body) return refusal_reply(body.error());
    auto id = device_id_of(*body);
    if (!id) return refusal_reply(id.error());
    return fn(account, *id);
}

HttpReply output_route(ServerContext& ctx, const Account& account, const HttpRequest& req) {
    return for_device(account, req, [&](const Account& account, const std::string& id) {
        // Refused with 404 for an unknown device and 409 for one that is offline; choosing the
        // current output again succeeds.
        if (auto ok = set_output(ctx.relay, account.id, id); !ok) return refusal_reply(ok.error());
        return no_content();
    });
}

HttpReply bye_route(ServerContext& ctx, const Account& account, const HttpRequest& req) {
    return for_device(account, req, [&](const Account& account, const std::string& id) {
        // The relay ignores an id it does not know, so leaving twice, or after being forgotten,
        // gets the same reply.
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
    // Responds here only for a refused request; an accepted one is answered through the responder
    // that the route was given.
    if (auto now = heartbeat_route(c.ctx, c.account, c.req, responder)) responder->respond(std::move(*now));
}
HttpReply devices(const Call& c) {
    return devices_route(c.ctx, c.account);
}
HttpReply command(const Call& c) {
    return command_route(c.ctx, c.account, c.req);
}
HttpReply output(const Call& c) {
    // The account is dereferenced here, so this route needs one to be set.
    return output_route(c.ctx, *c.account, c.req);
}
HttpReply bye(const Call& c) {
    return bye_route(c.ctx, *c.account, c.req);
}

} // namespace handlers

} // namespace cadenza::server
