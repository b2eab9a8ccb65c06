// Remote control between the devices of one account. The server relays; the core
// sends one request per command and passes the replies through without keeping any
// state or interpreting devices and commands.

#include "core/dispatch.hpp"
#include "profile/commands.hpp"
#include "settings/active_library.hpp"

namespace cadenza {

namespace {

// Writes the key even when the argument is absent, as an explicit null, and otherwise copies the
// JSON value whatever its type: 0.5 gives "value":0.5 and a missing one "value":null.
void optional_json_member(JsonOut& out, std::string_view key, const JsonValue* v) {
    out.key(key);
    if (v)
        out.value(*v);
    else
        out.null();
}

// Only builds the request and takes over the body; the caller still sends it and can adjust it
// first, as the heartbeat does with its timeout.
HttpRequest remote_post(const Profile& profile, const char* path, std::string body) {
    HttpRequest req = server_request(profile, "POST", path);
    set_json_body(req, std::move(body));
    return req;
}

// Picks out deviceId alone, so other arguments of the command do not reach the server.
std::string device_body(const JsonValue& args) {
    JsonOut body;
    body.begin_object().member("deviceId", arg_string(args, "deviceId")).end_object();
    return body.take();
}

} // namespace

// The profile comes in two layers: an error when it cannot be determined, and an empty result when
// no account is active. A heartbeat without an account is answered null with no request sent.
Result<std::string> cmd_remote_heartbeat(App& app, const JsonValue& args) {
    auto profile = profilo_attivo(app);
    if (!profile) return fail(profile.error());
    if (!*profile) return json_null();
    JsonOut body;
    body.begin_object();
    body.member("deviceId", arg_string(args, "deviceId"));
    body.member("name", arg_string(args, "name"));
    body.member("platform", arg_string(args, "platform"));
    optional_json_member(body, "state", arg_json_opt(args, "state"));
    body.member("wait", arg_bool(args, "wait"));
    body.end_object();
    HttpRequest req = remote_post(**profile, routes::kRemoteHeartbeat, body.take());
    // The same limit whether or not the server may hold the call open.
    req.timeout = app.config.heartbeat_timeout;
    return send_for_json(req, On402::ServerError);
}

Result<std::string> cmd_remote_devices(App& app, const JsonValue&) {
    auto profile = profilo_attivo(app);
    if (!profile) return fail(profile.error());
    if (!*profile) return json_null();
    // A 402 is treated as a server error here and in the heartbeat, while the commands below use
    // MaxRequired.
    return send_for_json(server_request(**profile, "GET", routes::kRemoteDevices), On402::ServerError);
}

Result<std::string> cmd_remote_command(App& app, const JsonValue& args) {
    auto profile = profilo_attivo(app);
    if (!profile) return fail(profile.error());
    // Having no account is an error here, not the null of the heartbeat and the device list, so a
    // command that was not sent is not taken for a delivered one.
    if (!*profile) return fail_message("telecomando disponibile solo con l'account");
    JsonOut body;
    body.begin_object();
    body.member("deviceId", arg_string(args, "deviceId"));
    body.member("action", arg_string(args, "action"));
    optional_json_member(body, "value", arg_json_opt(args, "value"));
    body.end_object();
    if (auto st =
            send_for_status(remote_post(**profile, routes::kRemoteCommand, body.take()), On402::MaxRequired);
        !st)
        return fail(st.error());
    return json_null();
}

Result<std::string> cmd_remote_set_output(App& app, const JsonValue& args) {
    auto profile = profilo_attivo(app);
    if (!profile) return fail(profile.error());
    if (!*profile) return fail_message("disponibile solo con l'account");
    if (auto st = send_for_status(remote_post(**profile, routes::kRemoteOutput, device_body(args)),
                                  On402::MaxRequired);
        !st)
        return fail(st.error());
    return json_null();
}

// Only a failure to determine the profile is reported; a failed request still answers null.
Result<std::string> cmd_remote_bye(App& app, const JsonValue& args) {
    auto profile = profilo_attivo(app);
    if (!profile) return fail(profile.error());
    if (!*profile) return json_null();
    // Sent while the window closes: nobody waits for the outcome.
    (void)send_for_status(remote_post(**profile, routes::kRemoteBye, device_body(args)), On402::MaxRequired);
    return json_null();
}

} // namespace cadenza
