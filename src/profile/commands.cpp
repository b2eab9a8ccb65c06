// Adding music to the server: upload of local files (chosen in the native picker or
// given by path) and the server-side fetch of a song by its title.

#include "profile/commands.hpp"

#include "base/files.hpp"
#include "core/dispatch.hpp"
#include "library/audio_format.hpp"
#include "settings/active_library.hpp"

#include <cstring>
#include <fstream>
#include <iterator>

namespace cadenza {

namespace fs = std::filesystem;

namespace {

// Every format the server takes, by the same extensions the library scan takes.
const std::vector<FileFilter> kAudioFilter = {
    {"File audio", std::vector<std::string>(std::begin(kAudioExtensions), std::end(kAudioExtensions))}};

// Upload asks for the profile library itself: device mode is an error here.
Result<Profile> upload_profile(App& app) {
    auto active = active_library(app);
    if (!active) return fail(active.error());
    // Tested before server_branch, which gives an empty optional in device mode; the double
    // dereference at the end relies on this order.
    if (!active->profile) return fail_message("aggiungere canzoni richiede la modalita' profilo (server)");
    auto account = server_branch(*active);
    if (!account) return fail(account.error());
    return std::move(**account);
}

// Only a regular file of a size the server stores is read: a folder, a FIFO or a
// device named by the caller fails here instead of blocking or reading without end.
Result<std::string> read_upload(const fs::path& path) {
    auto bytes = read_whole_file(path, routes::kMaxTrackBytes);
    if (!bytes) {
        // The failure is rebuilt as an Io error that names the path. An Io cause contributes its
        // bare message, any other kind its display text.
        auto* io = std::get_if<AppError::Io>(&bytes.error().variant());
        return fail(AppError::io("impossibile leggere " + path.string() + ": " +
                                 (io ? io->message : bytes.error().display())));
    }
    return bytes;
}

} // namespace

// Percent-encodes byte by byte, so the header value stays plain ASCII. In UTF-8 "è.mp3" becomes
// "%C3%A8.mp3", and a space becomes "%20".
std::string encode_filename(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: as a signed char the byte 0xC3 would be negative, and the shift
    // below would index before the start of kHex.
    for (unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high four bits come first: 0xC3 splits into 12 and 3, which gives "C3".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

Result<std::string> upload_track(App&, const Profile& profile, const fs::path& path) {
    // The file is read whole before the request is built, so a failed read sends nothing.
    auto bytes = read_upload(path);
    if (!bytes) return fail(bytes.error());
    std::string name = path.filename().string();
    // The header needs a name that decodes as UTF-8, so an empty or invalid one is replaced whole
    // by a fixed name.
    if (name.empty() || !is_valid_utf8(name)) name = "upload.mp3";

    HttpRequest req = server_request(profile, "POST", routes::kLibraryUpload);
    req.headers.emplace_back("x-filename", encode_filename(name));
    req.headers.emplace_back("content-type", "application/octet-stream");
    // Moved rather than copied, since the text may be as long as kMaxTrackBytes allows.
    req.body = std::move(*bytes);
    HttpClient client;
    auto reply = client.send(req);
    if (!reply) return fail(reply.error());
    // Must come before the general failure branch, which would turn a 402 into a plain message.
    if (reply->status == 402) return fail(AppError::max_required());
    if (!is_success(*reply)) {
        // The server's own "error" text is preferred. A body that is flagged with body_error, does
        // not parse or has no such string falls through to the status text.
        if (auto doc = parse_json(reply->body, reply_limits(reply->body));
            doc && !reply->body_error && doc->IsObject()) {
            if (const JsonValue* e = find_member(*doc, "error"); e && e->IsString())
                return fail_message(std::string(as_view(*e)));
        }
        return fail_message("errore server: " + status_text(reply->status));
    }
    // A success status is not enough: the reply must also be readable as JSON, or the command
    // fails.
    auto doc = reply_json(*reply);
    if (!doc) return fail(doc.error());
    return to_json_text(*doc);
}

Result<std::string> cmd_pick_audio_files(App& app, const JsonValue&) {
    // Needs no profile, because it only collects paths; cmd_upload_track_path can send them one at
    // a time. With nothing chosen the answer is an empty array.
    auto paths = app.dialogs->pick_files(kAudioFilter);
    JsonOut out;
    out.begin_array();
    for (const auto& p : paths)
        out.value(p.string());
    out.end_array();
    return out.take();
}

Result<std::string> cmd_upload_track_path(App& app, const JsonValue& args) {
    auto profile = upload_profile(app);
    if (!profile) return fail(profile.error());
    return upload_track(app, *profile, fs::path(std::string(arg_string(args, "path"))));
}

Result<std::string> cmd_upload_track(App& app, const JsonValue&) {
    // Checked before the picker opens, so the user does not choose a file only to learn that the
    // upload cannot start.
    auto profile = upload_profile(app);
    if (!profile) return fail(profile.error());
    auto path = app.dialogs->pick_file(kAudioFilter);
    // Closing the picker is a successful answer with its own marker, so the caller can tell it
    // from a failed upload.
    if (!path) return std::string(R"({"cancelled":true})");
    return upload_track(app, *profile, *path);
}

Result<std::string> cmd_fetch_track(App& app, const JsonValue& args) {
    auto profile = profilo_attivo(app);
    if (!profile) return fail(profile.error());
    if (!*profile) return fail_message("serve l'accesso all'account");
    HttpRequest req = server_request(**profile, "POST", routes::kLibraryFetch);
    JsonOut body;
    body.begin_object().member("query", arg_string(args, "query")).end_object();
    set_json_body(req, body.take());
    // Takes its time limit from the configuration, because the server fetches the song within this
    // request; the upload above sets no limit of its own.
    req.timeout = app.config.fetch_timeout;
    HttpClient client;
    auto reply = client.send(req);
    if (!reply) return fail(reply.error());

    // An unreadable body does not end the command here. An object with a "messaggio" takes its
    // place and follows the same path as a real reply: returned as it is on a success status,
    // otherwise used as the error text.
    JsonDoc value;
    // With body_error set, the failed Result only selects the else branch and its message is
    // dropped.
    if (auto doc = reply->body_error ? Result<JsonDoc>(fail_message(""))
                                     : parse_json(reply->body, reply_limits(reply->body)))
        value = std::move(*doc);
    else
        value.Parse(R"({"messaggio":"risposta del server non valida"})");
    if (is_success(*reply)) return to_json_text(value);

    // "messaggio" wins over "error", which is looked up only when the first key is absent. If the
    // member found is not a string, the fixed text at the end is used.
    const JsonValue* text = nullptr;
    if (value.IsObject()) {
        text = find_member(value, "messaggio");
        if (!text) text = find_member(value, "error");
    }
    if (text && text->IsString()) return fail_message(std::string(as_view(*text)));
    return fail_message("ricerca non riuscita");
}

} // namespace cadenza
