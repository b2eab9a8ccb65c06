// The window shell on GTK 3 and WebKitGTK 4.1: the application "com.cadenza.app",
// its one window "main" with the webview showing the page, the page's bridge, the
// native pickers and, only when asked for, WebDriver automation.
//
// Threads: everything here runs on the main thread, inside the GTK main loop.
// Other threads reach the webview only through WebBridge (replies, events) and
// GtkDialogs (pickers), both of which hand their work to the main loop.

#include "base/config.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/window.hpp"
#include "platform/gtk/bridge.hpp"
#include "platform/gtk/dialogs.hpp"
#include "platform/gtk/schemes.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <vector>

namespace cadenza {

namespace {

constexpr int kWidth = 900, kHeight = 600, kMinWidth = 600, kMinHeight = 400;
// After a web-process crash the page is reloaded at most once in this interval.
constexpr gint64 kReloadIntervalUs = 10 * G_USEC_PER_SEC;
// How long a closing window waits for the page's goodbyes (to the account server)
// before it goes anyway.
constexpr guint kClosingWaitMs = 2000;

struct Shell {
    WindowOptions options;
    WebBridge bridge;
    GtkDialogs dialogs;
    // From start-up: how the page's calls reach the core, and the browser that
    // opens the web links the user clicks in the page.
    CallFn call;
    Opener* opener = nullptr;
    GtkApplication* application = nullptr;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    gint64 last_crash_reload = 0;
    bool page_loaded = false;
    bool closing = false; // the page was told, the window goes when it is done
};

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    static_cast<Shell*>(data)->bridge.on_message(text);
    g_free(text);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) shell->bridge.page_committed();
    if (event == WEBKIT_LOAD_FINISHED) {
        shell->page_loaded = true;
        log::info("finestra: pagina caricata");
    }
}

gboolean reload_page(gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    shell->last_crash_reload = g_get_monotonic_time();
    webkit_web_view_load_uri(shell->view, kPageUrl);
    return G_SOURCE_REMOVE;
}

// The page asked to close (WebDriver's "close window", or a script): the window
// closes as the user would close it, page goodbyes included.
void on_view_close(WebKitWebView*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (shell->window) gtk_window_close(shell->window);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    log::error("finestra: il processo della pagina è terminato (motivo {})", static_cast<int>(reason));
    shell->bridge.page_committed();
    gint64 since = g_get_monotonic_time() - shell->last_crash_reload;
    guint delay_ms = since >= kReloadIntervalUs ? 0 : static_cast<guint>((kReloadIntervalUs - since) / 1000);
    g_timeout_add(delay_ms, reload_page, shell);
}

// The page is the program's own: navigation elsewhere (a dropped file, a link)
// never replaces it. Web links the user follows open in the system browser.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with("cadenza://app/"))
        return FALSE;
    webkit_policy_decision_ignore(decision);
    bool web = uri.starts_with("http://") || uri.starts_with("https://");
    if (web && webkit_navigation_action_is_user_gesture(action)) {
        if (auto r = static_cast<Shell*>(data)->opener->open_url(uri); !r)
            log::warn("finestra: impossibile aprire {}: {}", uri, r.error());
    }
    return TRUE;
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Shell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, kProductName);
    webkit_application_info_set_version(info, 3, 5, 1);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

WebKitWebContext* make_context(Shell& shell) {
    // The webview's own storage (the page's local storage above all) lives in the
    // program's data and cache folders, so that it follows XDG_DATA_HOME.
    auto data = data_dir();
    auto cache = cache_dir();
    std::string data_base = data ? (*data / "webview").string() : std::string();
    std::string cache_base = cache ? (*cache / "webview").string() : std::string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data_base.empty() ? nullptr : data_base.c_str(), "base-cache-directory",
        cache_base.empty() ? nullptr : cache_base.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);

    webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_schemes(context);
    if (shell.options.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &shell);
    }
    return context;
}

WebKitWebView* make_view(Shell& shell, WebKitWebContext* context) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string script = WebBridge::bridge_script();
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    g_signal_connect(content, "script-message-received::cadenza", G_CALLBACK(on_script_message), &shell);
    webkit_user_content_manager_register_script_message_handler(content, "cadenza");

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", g_getenv("CADENZA_DEVTOOLS") != nullptr,
        "enable-back-forward-navigation-gestures", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "enable-write-console-messages-to-stdout", g_getenv("CADENZA_LOG") != nullptr, nullptr);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings", settings,
        "is-controlled-by-automation", shell.options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);

    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &shell);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &shell);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), &shell);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
    return view;
}

// The installed icon of the desktop entry; a program run from its build folder,
// with no icon installed, shows the logo the page carries.
void set_icon(GtkWindow* window) {
    if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), kAppIdentifier)) {
        gtk_window_set_icon_name(window, kAppIdentifier);
        return;
    }
    GdkPixbuf* logo =
        gdk_pixbuf_new_from_resource_at_scale("/com/cadenza/app/ui/logo.svg", 256, 256, TRUE, nullptr);
    if (!logo) return;
    gtk_window_set_icon(window, logo);
    g_object_unref(logo);
}

// Closing the window first lets the page finish what it does at its end (the
// goodbye of this device to the account's other devices), for a bounded time.
void close_now(Shell& shell) {
    if (!shell.window) return;
    GtkWidget* window = GTK_WIDGET(shell.window);
    shell.window = nullptr;
    gtk_widget_destroy(window); // the application ends with its last window
}

gboolean closing_timed_out(gpointer data) {
    close_now(*static_cast<Shell*>(data));
    return G_SOURCE_REMOVE;
}

void on_page_closed(GObject*, GAsyncResult* result, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(shell->view),
                                                                                result, &error))
        g_object_unref(value);
    if (error) {
        log::warn("finestra: chiusura della pagina non riuscita: {}", error->message);
        g_error_free(error);
    }
    close_now(*shell);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (!shell->page_loaded) return FALSE;
    if (shell->closing) return TRUE;
    shell->closing = true;
    webkit_web_view_call_async_javascript_function(shell->view, "return window.__cadenzaDeliver.closing();",
                                                   -1, nullptr, nullptr, nullptr, nullptr, on_page_closed,
                                                   shell);
    g_timeout_add(kClosingWaitMs, closing_timed_out, shell);
    return TRUE;
}

void on_activate(GtkApplication* application, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (shell->window) { // a second start of the program brings the window forward
        gtk_window_present(shell->window);
        return;
    }
    WebKitWebContext* context = make_context(*shell);
    shell->view = make_view(*shell, context);
    g_object_unref(context);
    shell->bridge.attach(shell->call, shell->view);

    GtkWidget* window = gtk_application_window_new(application);
    gtk_widget_set_name(window, "main");
    gtk_window_set_title(GTK_WINDOW(window), kProductName);
    set_icon(GTK_WINDOW(window));
    gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
    gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
    // The minimum belongs to the content, not to the frame around it.
    gtk_widget_set_size_request(GTK_WIDGET(shell->view), kMinWidth, kMinHeight);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell->view));
    shell->window = GTK_WINDOW(window);
    shell->dialogs.set_parent(shell->window);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), shell);

    webkit_web_view_load_uri(shell->view, kPageUrl);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(shell->view));
}

// GTK's own start names the window class after the program with a capital
// letter; the desktop entry's name is kept as it is.
void on_startup(GApplication*, gpointer) {
    gdk_set_program_class(kAppIdentifier);
}

// Files handed to the program (its command line, or a later start's, which GTK
// passes on to this one) replace the queue and play in order.
void on_open(GApplication* application, GFile** files, gint count, const gchar*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    on_activate(GTK_APPLICATION(application), data);
    JsonOut args;
    args.begin_object().key("paths").begin_array();
    for (gint i = 0; i < count; ++i) {
        char* uri = g_file_get_uri(files[i]);
        args.value(std::string_view(uri));
        g_free(uri);
    }
    args.end_array().end_object();
    auto doc = parse_json(args.take());
    if (!doc) return;
    shell->call("player_open_files", std::move(*doc), [](CommandReply reply) {
        if (!reply) log::warn("finestra: apertura dei file non riuscita: {}", reply.error());
    });
}

gboolean raise_window(gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (shell->window) gtk_window_present(shell->window);
    return G_SOURCE_REMOVE;
}

// A quit asked from outside (the system's media controls) closes the window as
// the user would, page goodbyes included.
gboolean quit_application(gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (shell->window && shell->page_loaded)
        gtk_window_close(shell->window);
    else if (shell->application)
        g_application_quit(G_APPLICATION(shell->application));
    return G_SOURCE_REMOVE;
}

} // namespace

int run_window(int argc, char** argv, const WindowOptions& options, Opener& opener, const StartCore& start) {
    (void)argc;
    static Shell shell; // lives as long as the process: worker threads may still reply at exit
    shell.options = options;
    shell.opener = &opener;
    // The window's class and icon are the desktop entry's name, so that the desktop
    // shell pairs the window with its launcher.
    g_set_prgname(kAppIdentifier);
    g_set_application_name(kProductName);

    // Requests from other threads (the system's media controls) are carried out on
    // the main loop.
    auto call = start({&shell.bridge, &shell.dialogs, [] { g_idle_add(raise_window, &shell); },
                       [] { g_idle_add(quit_application, &shell); }});
    if (!call) {
        std::fprintf(stderr, "cadenza: avvio non riuscito: %s\n", call.error().c_str());
        return 1;
    }
    shell.call = std::move(*call);

    GtkApplication* application = gtk_application_new(kAppIdentifier, G_APPLICATION_HANDLES_OPEN);
    shell.application = application;
    g_signal_connect(application, "startup", G_CALLBACK(on_startup), nullptr);
    g_signal_connect(application, "activate", G_CALLBACK(on_activate), &shell);
    g_signal_connect(application, "open", G_CALLBACK(on_open), &shell);
    // The program's own options are already read: GTK sees the program name and
    // the files (URIs) alone.
    std::vector<char*> gtk_argv = {argv[0]};
    for (const auto& f : options.files)
        gtk_argv.push_back(const_cast<char*>(f.c_str()));
    gtk_argv.push_back(nullptr);
    int status =
        g_application_run(G_APPLICATION(application), static_cast<int>(gtk_argv.size() - 1), gtk_argv.data());
    shell.application = nullptr;
    g_object_unref(application);
    return status;
}

} // namespace cadenza
