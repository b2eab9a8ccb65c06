// Sign-in by name and password, one-click sign-in through the approval page,
// the token check of the identity service and the release record.

#include "base/json.hpp"
#include "net/music_routes.hpp"
#include "server/data/codes.hpp"
#include "server/data/limits.hpp"
#include "server/data/releases.hpp"
#include "server/handlers.hpp"
#include "server/routes.hpp"

namespace cadenza::server {

namespace {

// Escapes byte by byte in one pass, so the ampersands it writes are not escaped again: a<b & c
// becomes a&lt;b &amp; c. Both kinds of quote are covered because approval_form puts the result
// inside an attribute. Bytes of multi-byte UTF-8 characters pass through unchanged.
std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

// The title is escaped here, but body_html goes in as it stands, so callers must escape every text
// they insert into it.
HttpReply html_page(unsigned status, std::string_view title, std::string_view body_html) {
    HttpReply reply;
    reply.status = status;
    reply.content_type = "text/html; charset=utf-8";
    // Nothing may load and no script may run; the exceptions let the inline style block apply and
    // the approval form post back to this server.
    reply.headers.emplace_back("Content-Security-Policy",
                               "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
    reply.headers.emplace_back("X-Frame-Options", "DENY");
    // The form carries the approval code, so the page must not stay in a cache.
    reply.headers.emplace_back("Cache-Control", "no-store");
    reply.body =
        "<!doctype html><html lang=\"it\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
        html_escape(title) +
        "</title><style>body{font-family:sans-serif;background:#111;color:#eee;display:flex;"
        "justify-content:center;padding:4em 1em}main{max-width:22em;width:100%}"
        "input{display:block;width:100%;box-sizing:border-box;margin:.4em 0 1em;padding:.6em;"
        "border-radius:6px;border:1px solid #444;background:#222;color:#eee}"
        "button{padding:.7em 1.4em;border:0;border-radius:6px;background:#e84;color:#111;font-weight:bold}"
        ".err{color:#f88}</style></head><body><main><h1>" +
        html_escape(title) + "</h1>" + std::string(body_html) + "</main></body></html>";
    return reply;
}

// Shown first by approve_page and again by approve_submit after a refusal. The hidden field
// carries the code from the link into the posted form, which lets the user try again with the same
// link; an empty note leaves out the error paragraph.
HttpReply approval_form(unsigned status, std::string_view code, std::string_view note) {
    std::string body;
    if (!note.empty()) body += "<p class=\"err\">" + html_escape(note) + "</p>";
    body += "<p>Accedi per collegare Cadenza al tuo account.</p>"
            "<form method=\"post\" action=\"/approve\">"
            "<input type=\"hidden\" name=\"code\" value=\"" +
            html_escape(code) +
            "\"><label>Nome utente<input name=\"username\" autocomplete=\"username\" required></label>"
            "<label>Password<input name=\"password\" type=\"password\" autocomplete=\"current-password\" "
            "required></label><button type=\"submit\">Approva</button></form>";
    return html_page(status, "Accesso a Cadenza", body);
}

constexpr const char* kTooManyAttempts = "troppi tentativi di accesso: riprova tra un minuto";

// One page for every code that is no longer pending, whatever the cause, so the reply does not
// tell which.
HttpReply expired_page() {
    return html_page(404, "Codice scaduto",
                     "<p>Questo codice non è valido o è scaduto. Riprova da Cadenza.</p>");
}

HttpReply error_page() {
    return html_page(500, "Errore", "<p>Errore del server.</p>");
}

// Runs in a fixed order: read the members, count the attempt, check the password, then issue the
// token. An error from check_password means the check itself could not be made, while an empty
// result means wrong credentials.
HttpReply login(ServerContext& ctx, const HttpRequest& req) {
    auto body = json_object(req);
    if (!body) return refusal_reply(body.error());
    auto name = text_member(*body, "username");
    if (!name) return refusal_reply(name.error());
    auto password = text_member(*body, "password");
    if (!password) return refusal_reply(password.error());
    // The client may name itself, for the account's list of sign-ins.
    std::string label = "password";
    if (const auto* client = find_member(*body, "client"); client && client->IsString()) {
        label = as_view(*client);
        // The client chooses this text, so its length is bounded with a limit of 100; without a
        // string member the label stays password.
        cut_utf8(label, 100);
    }
    // Counted before the slow verification, so a burst cannot pass the limit.
    if (!begin_sign_in(ctx.throttle, req.peer, *name, now_ms())) return error_reply(429, kTooManyAttempts);
    auto account = check_password(ctx.store, *name, *password);
    if (!account) {
        sign_in_succeeded(ctx.throttle, req.peer, *name); // not tried: it does not count
        return refusal_reply(account.error());
    }
    // The counted attempt stands on this path: sign_in_succeeded is not called for a wrong name or
    // password.
    if (!*account) return error_reply(401, "nome utente o password non validi");
    sign_in_succeeded(ctx.throttle, req.peer, *name);
    auto token = issue_token(ctx.store, (*account)->id, label);
    if (!token) return refusal_reply(Refusal{500, token.error().display()});
    JsonOut out;
    out.begin_object().member("token", *token).member("username", (*account)->name).end_object();
    return json_reply(out.take());
}

// The program polls with `code`; the page's link carries `approval`, a second
// secret, so that whoever sees the link can approve but never take the token.
HttpReply sso_start(ServerContext& ctx, const HttpRequest& req) {
    const auto now = now_ms();
    if (!begin_code_start(ctx.throttle, req.peer, now))
        return error_reply(429, "troppe richieste di accesso: riprova tra un minuto");
    const auto code = random_hex(16);
    const auto approval = random_hex(16);
    // Only the hashes go to the store; the two plain secrets leave in the reply alone. Times are
    // in milliseconds and the setting in seconds, so a lifetime of 300 is stored as now plus
    // 300000.
    if (auto st = insert_code(ctx.store, secret_hash(code), secret_hash(approval),
                              now + ctx.config.code_ttl_secs * 1000, now);
        !st)
        return error_reply(500, st.error().display());
    JsonOut out;
    out.begin_object()
        .member("code", code)
        .member("verifyUrl", ctx.config.public_url + "/approve?code=" + approval);
    out.member("expiresIn", ctx.config.code_ttl_secs).end_object();
    return json_reply(out.take());
}

HttpReply sso_poll(ServerContext& ctx, const HttpRequest& req) {
    auto body = json_object(req);
    if (!body) return refusal_reply(body.error());
    auto code = text_member(*body, "code");
    if (!code) return refusal_reply(code.error());
    const auto hash = secret_hash(*code);
    auto row = code_by_poll_hash(ctx.store, hash, now_ms());
    if (!row) return error_reply(500, row.error().display());
    // Sent as an ordinary reply rather than an error, since the client's cmd_sso_poll reads the
    // status only from a successful one.
    if (row->state == CodeState::Missing) return json_reply(R"({"status":"expired"})");
    if (row->state == CodeState::Pending) return json_reply(R"({"status":"pending"})");
    // The token is handed out once: the code ends here.
    auto taken = take_approved_code(ctx.store, hash);
    if (!taken) return error_reply(500, taken.error().display());
    // Two polls can both have read the approved state; the one that finds the code already taken
    // is told expired and gets no token.
    if (!*taken) return json_reply(R"({"status":"expired"})");
    auto token = issue_token(ctx.store, row->user_id, "accesso con un clic");
    if (!token) return error_reply(500, token.error().display());
    JsonOut out;
    out.begin_object().member("status", "approved").member("token", *token).end_object();
    return json_reply(out.take());
}

HttpReply approve_page(ServerContext& ctx, const HttpRequest& req) {
    // This is the approval secret from the link, not the code the program polls with, hence the
    // lookup by page hash.
    const auto code = form_value(req.query, "code").value_or("");
    auto row = code_by_page_hash(ctx.store, secret_hash(code), now_ms());
    if (!row) return error_page();
    if (row->state != CodeState::Pending) return expired_page();
    return approval_form(200, code, "");
}

HttpReply approve_submit(ServerContext& ctx, const HttpRequest& req) {
    const auto code = form_value(req.body, "code").value_or("");
    auto row = code_by_page_hash(ctx.store, secret_hash(code), now_ms());
    if (!row) return error_page();
    // Tested before the sign-in is counted, so a stale form uses up no attempt.
    if (row->state != CodeState::Pending) return expired_page();
    const auto name = form_value(req.body, "username").value_or("");
    const auto password = form_value(req.body, "password").value_or("");
    if (!begin_sign_in(ctx.throttle, req.peer, name, now_ms()))
        return approval_form(429, code, "Troppi tentativi: riprova tra un minuto.");
    auto account = check_password(ctx.store, name, password);
    if (!account) {
        // As in login, a check that could not be made does not count as an attempt. A 429 from it
        // shows the form again, so the user can retry; other errors end on the error page.
        sign_in_succeeded(ctx.throttle, req.peer, name);
        if (account.error().status == 429)
            return approval_form(429, code, "Troppi tentativi: riprova tra un minuto.");
        return error_page();
    }
    // The code is still pending at this point, so the same form can be sent again.
    if (!*account) return approval_form(401, code, "Nome utente o password non validi.");
    sign_in_succeeded(ctx.throttle, req.peer, name);
    // Only the first approval of a code counts: another one meanwhile finds it
    // taken, and is told so.
    auto approved = approve_code(ctx.store, secret_hash(code), (*account)->id, now_ms());
    if (!approved) return error_page();
    if (!*approved) return expired_page();
    return html_page(200, "Accesso approvato",
                     "<p>Fatto: Cadenza è collegato all'account <strong>" + html_escape((*account)->name) +
                         "</strong>. Puoi chiudere questa pagina.</p>");
}

// The account must not be null: it is dereferenced without a check. The nesting matches what the
// client's verify_username reads, account.username.
HttpReply verify(const Account* account) {
    JsonOut out;
    out.begin_object()
        .key("account")
        .begin_object()
        .member("username", account->name)
        .end_object()
        .end_object();
    return json_reply(out.take());
}

// The three members are those that cmd_check_update reads; a product without a release gets 404
// rather than an empty version.
HttpReply latest_release(ServerContext& ctx, const std::string& product) {
    auto release = latest_release_of(ctx.store, product);
    if (!release) return error_reply(500, release.error().display());
    if (!*release) return error_reply(404, "nessuna versione pubblicata");
    JsonOut out;
    out.begin_object()
        .member("version", (*release)->version)
        .member("url", (*release)->url)
        .member("notes", (*release)->notes)
        .end_object();
    return json_reply(out.take());
}

} // namespace

namespace handlers {

// The wrappers give the handlers one signature, taking from the call only what each needs. The
// server:: qualifier is required: inside this namespace the plain name finds the wrapper itself.
HttpReply login(const Call& c) {
    return server::login(c.ctx, c.req);
}
HttpReply sso_start(const Call& c) {
    return server::sso_start(c.ctx, c.req);
}
HttpReply sso_poll(const Call& c) {
    return server::sso_poll(c.ctx, c.req);
}
HttpReply verify(const Call& c) {
    return server::verify(c.account);
}
HttpReply approve_page(const Call& c) {
    return server::approve_page(c.ctx, c.req);
}
HttpReply approve_submit(const Call& c) {
    return server::approve_submit(c.ctx, c.req);
}
// The route must capture at least one part of the path, as the first capture is taken as the
// product without a check.
HttpReply latest_release(const Call& c) {
    return server::latest_release(c.ctx, c.captures[0]);
}
HttpReply method_not_allowed(const Call&) {
    return error_reply(405, "metodo non ammesso");
}

} // namespace handlers

} // namespace cadenza::server
