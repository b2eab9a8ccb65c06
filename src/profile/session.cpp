// Sign-in state and the commands that read and change it: server address, user-name
// sign-in, one-click sign-in through the identity service, sign-out. There is no
// in-memory sign-in object: every command loads the settings afresh.

#include "core/dispatch.hpp"
#include "profile/commands.hpp"
#include "settings/active_library.hpp"
#include "settings/settings.hpp"

#include <algorithm>
#include <cctype>

namespace cadenza {

namespace {

// An empty text counts as blank, since all_of holds for an empty range. The unsigned char
// parameter matters: isspace is undefined for negative values, which a plain char of a UTF-8 text
// can have.
bool is_blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

std::string json_text(std::string_view s) {
    JsonOut out;
    out.value(s);
    return out.take();
}

// A required string member of a reply; the reader's message names what is wrong.
Result<std::string> required_string(const JsonValue& doc, std::string_view key, std::string_view prefix) {
    // Members can only be looked up in an object, so another kind of document is refused first.
    // The prefix tells which service replied, and the rest which member was absent or of the wrong
    // type; a null member counts as the wrong type.
    if (!doc.IsObject()) return fail_message(std::string(prefix) + "expected an object");
    const JsonValue* v = find_member(doc, key);
    if (!v) return fail_message(std::string(prefix) + "missing field `" + std::string(key) + "`");
    if (!v->IsString())
        return fail_message(std::string(prefix) + "invalid type for `" + std::string(key) + "`");
    return std::string(as_view(*v));
}

constexpr std::string_view kIdentityInvalid = "risposta non valida: ";

// The account's user name as the identity service knows it; the empty text when the
// reply has no string at account.username.
Result<std::string> verify_username(App& app, HttpClient& client, const std::string& token) {
    HttpRequest req;
    req.url = app.config.identity_url + "/api/auth/verify";
    req.bearer = token;
    auto reply = client.send(req);
    if (!reply) return fail(reply.error());
    // Each unsuccessful status ends up as the same message; cmd_sso_poll ignores the error anyway
    // and carries on without a name.
    if (!is_success(*reply)) return fail_message("token non valido");
    auto doc = reply_json(*reply, kIdentityInvalid);
    if (!doc) return fail(doc.error());
    if (!doc->IsObject()) return std::string();
    const JsonValue* account = find_member(*doc, "account");
    if (!account || !account->IsObject()) return std::string();
    const JsonValue* name = find_member(*account, "username");
    if (!name || !name->IsString()) return std::string();
    return std::string(as_view(*name));
}

} // namespace

Result<std::string> cmd_get_active_source(App& app, const JsonValue&) {
    auto s = load_settings(app);
    if (!s) return fail(s.error());
    // Settings without a stored source mean the device, the same value that signing out writes.
    return json_text(s->active_source.empty() ? "device" : s->active_source);
}

Result<std::string> cmd_get_server_url(App& app, const JsonValue&) {
    auto s = load_settings(app);
    if (!s) return fail(s.error());
    return json_text(s->server_url);
}

// The program's setting for the server used while none is stored: the page shows
// it and signs in to it.
Result<std::string> cmd_get_default_server_url(App& app, const JsonValue&) {
    return json_text(app.config.default_server_url);
}

Result<std::string> cmd_set_server_url(App& app, const JsonValue& args) {
    auto st = update_settings(app, [&](Settings& s) -> Status {
        // Stored as given, blank included: cmd_profile_login then refuses to start, while
        // cmd_sso_poll puts the default address in its place.
        s.server_url = std::string(arg_string(args, "url"));
        return {};
    });
    if (!st) return fail(st.error());
    return json_null();
}

Result<std::string> cmd_get_profile_username(App& app, const JsonValue&) {
    auto s = load_settings(app);
    if (!s) return fail(s.error());
    // Null means that no name is stored. An empty text is different: it is left by a one-click
    // sign-in whose user name could not be learned.
    if (!s->profile_username) return json_null();
    return json_text(*s->profile_username);
}

Result<std::string> cmd_profile_login(App& app, const JsonValue& args) {
    auto s = load_settings(app);
    if (!s) return fail(s.error());
    // Checked before a request is built, because the address below is simply the stored text with
    // the login path appended.
    if (is_blank(s->server_url)) return fail_message("nessun server configurato");
    std::string username(arg_string(args, "username"));

    HttpRequest req;
    req.method = "POST";
    req.url = s->server_url + routes::kLogin;
    JsonOut body;
    body.begin_object()
        .member("username", username)
        .member("password", arg_string(args, "password"))
        .end_object();
    set_json_body(req, body.take());

    HttpClient client;
    auto reply = client.send(req);
    if (!reply) return fail(reply.error());
    if (!is_success(*reply)) return fail_message("credenziali non valide o server non raggiungibile");
    auto doc = reply_json(*reply);
    if (!doc) return fail(doc.error());
    auto token = required_string(*doc, "token", "risposta del server non valida: ");
    if (!token) return fail(token.error());
    // Refused before the settings are touched, so a bad reply leaves an earlier sign-in as it was.
    if (!is_usable_token(*token))
        return fail_message("risposta del server non valida: token non utilizzabile");

    // Written into the settings that update_settings passes in, not into s, which was loaded
    // before the request and may be out of date by now. Token, name and source change together, so
    // the profile is not made active without its token.
    auto st = update_settings(app, [&](Settings& now) -> Status {
        now.auth_token = std::move(*token);
        now.profile_username = std::move(username);
        now.active_source = "profile";
        return {};
    });
    if (!st) return fail(st.error());
    return json_null();
}

// Purely local: no request tells the server. The address stays, so the next sign-in goes to the
// same server.
Result<std::string> cmd_profile_logout(App& app, const JsonValue&) {
    auto st = update_settings(app, [](Settings& s) -> Status {
        s.auth_token.reset();
        s.profile_username.reset();
        s.active_source = "device";
        return {};
    });
    if (!st) return fail(st.error());
    return json_null();
}

Result<std::string> cmd_sso_start(App& app, const JsonValue&) {
    HttpRequest req;
    req.method = "POST";
    req.url = app.config.identity_url + "/api/app-auth/start";
    HttpClient client;
    auto reply = client.send(req);
    if (!reply) return fail(reply.error());
    if (!is_success(*reply)) return fail_message("avvio accesso fallito: " + status_text(reply->status));
    auto doc = reply_json(*reply, kIdentityInvalid);
    if (!doc) return fail(doc.error());
    // Both members are needed: the code for polling, the link for the user's browser. Other
    // members, such as expiresIn, are not passed on.
    auto code = required_string(*doc, "code", kIdentityInvalid);
    if (!code) return fail(code.error());
    auto verify_url = required_string(*doc, "verifyUrl", kIdentityInvalid);
    if (!verify_url) return fail(verify_url.error());

    JsonOut out;
    out.begin_object().member("code", *code).member("verifyUrl", *verify_url).end_object();
    return out.take();
}

Result<std::string> cmd_sso_poll(App& app, const JsonValue& args) {
    HttpRequest req;
    req.method = "POST";
    req.url = app.config.identity_url + "/api/app-auth/poll";
    JsonOut body;
    body.begin_object().member("code", arg_string(args, "code")).end_object();
    set_json_body(req, body.take());

    HttpClient client;
    auto reply = client.send(req);
    if (!reply) return fail(reply.error());
    if (!is_success(*reply)) return fail_message("verifica accesso fallita: " + status_text(reply->status));
    auto doc = reply_json(*reply, kIdentityInvalid);
    if (!doc) return fail(doc.error());
    auto status = required_string(*doc, "status", kIdentityInvalid);
    if (!status) return fail(status.error());
    // Absent and null both mean no token, which is normal while the status is pending; another
    // type is an error whatever the status.
    std::optional<std::string> token;
    if (const JsonValue* t = find_member(*doc, "token"); t && !t->IsNull()) {
        if (!t->IsString()) return fail_message(std::string(kIdentityInvalid) + "invalid type for `token`");
        token.emplace(as_view(*t));
    }

    JsonOut out;
    // Any status but approved is passed on untouched, with nothing stored: pending gives
    // {"status":"pending","username":null}, and the page can ask again.
    if (*status != "approved") {
        out.begin_object().member("status", *status).key("username").null().end_object();
        return out.take();
    }
    if (!token) return fail_message("token mancante nella risposta");
    if (!is_usable_token(*token))
        return fail_message(std::string(kIdentityInvalid) + "token non utilizzabile");

    std::string username;
    // A failed lookup does not undo the sign-in: the server hands the token out once, so giving up
    // here would lose it. The name then stays empty.
    if (auto name = verify_username(app, client, *token)) username = std::move(*name);

    auto st = update_settings(app, [&](Settings& s) -> Status {
        // A server already set is kept; only a blank address is replaced, so that the token has a
        // server to be used with.
        if (is_blank(s.server_url)) s.server_url = app.config.default_server_url;
        s.auth_token = std::move(*token);
        // Copied, not moved, because the reply below still needs it.
        s.profile_username = username;
        s.active_source = "profile";
        return {};
    });
    if (!st) return fail(st.error());

    out.begin_object().member("status", "approved").member("username", username).end_object();
    return out.take();
}

} // namespace cadenza
