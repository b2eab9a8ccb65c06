/*
 * Answers the webview's requests on the program's own scheme. on_request parses the address and
 * chooses by host: page files are looked up at once among the compiled-in resources, while covers
 * go through a GTask, read on a worker thread and answered by asset_done on the main loop. Both
 * ways, and the refusals, end in respond, which finishes the request. An AssetJob passes between
 * the threads without a lock: the worker writes it before the task returns and asset_done reads it
 * afterwards.
 */
#include "platform/gtk/schemes.hpp"

#include "base/log.hpp"
#include "base/paths.hpp"
#include "platform/linux/assets.hpp"

#include <libsoup/soup.h>

#include <string>
#include <string_view>

namespace cadenza {

namespace {

// Only the program's own scripts, styles and images, plus covers from the asset
// protocol and from music servers (http/https addresses). No inline script, no
// plugin, no frame, no network request from script.
constexpr const char* kPageCsp =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' cadenza://covers http: https: "
    "data:; "
    "font-src 'self'; media-src 'none'; object-src 'none'; connect-src 'none'; frame-src 'none'; "
    "base-uri 'none'; form-action 'none'";

// No slash at the end: the names appended to it begin with one.
constexpr const char* kResourceRoot = "/com/cadenza/app/ui";

// The match is on the end of the name and minds case, so "a.PNG" gets the last type. Since respond
// sends nosniff, a script or style with an ending not listed here would not be run or applied.
const char* content_type_for(std::string_view name) {
    auto ends = [&](std::string_view ext) { return name.ends_with(ext); };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".json")) return "application/json";
    if (ends(".ico")) return "image/x-icon";
    return "application/octet-stream";
}

// Borrows the body: the stream takes its own reference, so callers drop theirs on return.
void respond(WebKitURISchemeRequest* request, guint status, GBytes* body, const char* content_type,
             bool page_file) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type);
    // With extra headers the content type must be among them too, or it is lost.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (page_file) soup_message_headers_append(headers, "Content-Security-Policy", kPageCsp);
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void respond_status(WebKitURISchemeRequest* request, guint status, std::string_view text) {
    // g_bytes_new copies the text, so the view need not outlive this call.
    GBytes* body = g_bytes_new(text.data(), text.size());
    respond(request, status, body, "text/plain; charset=utf-8", false);
    g_bytes_unref(body);
}

// A page file's name: "/" then segments of letters, digits, '-', '_' and '.',
// none starting with '.', so no name can climb out of the page's own folder.
bool plain_name(std::string_view name) {
    if (!name.starts_with('/')) return false;
    // True while the current segment has no character yet. That refuses an empty segment
    // ("/a//b"), a leading dot ("/../x") and, at the end, a bare "/" or a trailing slash ("/js/");
    // "/js/app.js" passes.
    bool segment_start = true;
    for (char c : name.substr(1)) {
        if (c == '/') {
            if (segment_start) return false;
            segment_start = true;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || (c == '.' && !segment_start);
        if (!ok) return false;
        segment_start = false;
    }
    return !segment_start;
}

void serve_page_file(WebKitURISchemeRequest* request, std::string_view path) {
    std::string name(path);
    if (name.empty() || name == "/") name = "/index.html";
    if (!plain_name(name)) {
        respond_status(request, 404, "non trovato");
        return;
    }
    std::string resource = kResourceRoot + name;
    GBytes* bytes = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) {
        respond_status(request, 404, "non trovato");
        return;
    }
    respond(request, 200, bytes, content_type_for(name), true);
    g_bytes_unref(bytes);
}

// --- The asset protocol: read on a GLib worker, answered on the main thread ---

struct AssetJob {
    // As it stands in the address, first slash included; the worker strips and decodes it.
    std::string encoded_path;
    std::expected<AssetFile, AssetRefusal> result = std::unexpected(AssetRefusal::NotFound);
};

void read_asset_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<AssetJob*>(data);
    std::string_view encoded = job->encoded_path;
    // The first slash only separates host from path: "/%2Fmusic%2Fa.png" loses it and decodes to
    // the absolute path "/music/a.png".
    if (encoded.starts_with('/')) encoded.remove_prefix(1);
    auto path = percent_decode(encoded);
    auto dir = covers_dir();
    if (!path)
        job->result = std::unexpected(path.error());
    else if (!dir)
        job->result = std::unexpected(AssetRefusal::NotFound);
    else
        job->result = read_asset(*dir, *path);
    // The task reports success even for a refusal: the outcome travels in job->result, which is
    // what asset_done looks at.
    g_task_return_boolean(task, TRUE);
}

void asset_done(GObject*, GAsyncResult* result, gpointer data) {
    auto* request = static_cast<WebKitURISchemeRequest*>(data);
    auto* job = static_cast<AssetJob*>(g_task_get_task_data(G_TASK(result)));
    if (job->result) {
        // The bytes move into a heap string owned by the GBytes, because the response may still be
        // read after the job is gone. The string is deleted with the last reference.
        auto* file = new std::string(std::move(job->result->bytes));
        GBytes* body = g_bytes_new_with_free_func(
            file->data(), file->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, file);
        respond(request, 200, body, job->result->content_type.c_str(), false);
        g_bytes_unref(body);
    } else {
        switch (job->result.error()) {
        case AssetRefusal::NotFound:
            respond_status(request, 404, "non trovato");
            break;
        case AssetRefusal::BadRequest:
            respond_status(request, 400, "richiesta non valida");
            break;
        case AssetRefusal::OutsideScope:
            log::warn("protocollo asset: rifiutato un file fuori dalla cartella delle copertine");
            respond_status(request, 403, "accesso negato");
            break;
        case AssetRefusal::TooLarge:
            respond_status(request, 403, "file troppo grande");
            break;
        }
    }
    g_object_unref(request);
}

void serve_asset(WebKitURISchemeRequest* request, std::string_view encoded_path) {
    auto* job = new AssetJob{std::string(encoded_path)};
    // The extra reference keeps the request alive while the worker reads; asset_done gives it
    // back. The job belongs to the task, which deletes it, and must be set before the thread
    // starts.
    GTask* task = g_task_new(nullptr, nullptr, asset_done, g_object_ref(request));
    g_task_set_task_data(task, job, [](gpointer p) { delete static_cast<AssetJob*>(p); });
    g_task_run_in_thread(task, read_asset_in_thread);
    g_object_unref(task);
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GError* error = nullptr;
    // The path stays encoded so that it is decoded once, by the cover worker: "%2525" then becomes
    // "%25" and not "%". In a page file's name plain_name refuses the '%' itself.
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, &error);
    if (!parsed) {
        g_clear_error(&error);
        respond_status(request, 400, "richiesta non valida");
        return;
    }
    // Host and path are copied, since g_uri_unref frees the parsed strings; an address without a
    // host falls through to the 404.
    std::string host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    std::string path = g_uri_get_path(parsed);
    g_uri_unref(parsed);
    if (host == "app")
        serve_page_file(request, path);
    else if (host == "covers")
        serve_asset(request, path);
    else
        respond_status(request, 404, "non trovato");
}

} // namespace

void register_schemes(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, kScheme, on_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure makes the webview treat the scheme like https where mixed content is concerned;
    // CORS-enabled lets it be the target of cross-origin requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

} // namespace cadenza
