// The floor the window shell is measured against: a bare GTK 3 window with a
// WebKitGTK 4.1 webview, the same size and sandbox, loading an empty page.
//
//   bare_webview            prints "loaded" when the page has loaded, then idles
//   bare_webview --events N after load, a thread sends N events to the page, each
//                           handed to the main loop and evaluated on its own; the
//                           page answers the time from its "go" to the Nth event,
//                           printed as "events <ms>", and the program ends.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

int event_count = 0;
WebKitWebView* view = nullptr;

const char* kEmptyPage = "<!DOCTYPE html><html><head><title>bare</title></head><body></body></html>";
const char* kEventsPage = R"(<!DOCTYPE html><html><head><title>bare</title><script>
let n = 0, t0 = 0, total = 0;
window.ev = (payload) => {
  if (++n === total) window.webkit.messageHandlers.bench.postMessage('done ' + (performance.now() - t0));
};
window.addEventListener('load', () => {
  t0 = performance.now();
  window.webkit.messageHandlers.bench.postMessage('go');
});
</script></head><body></body></html>)";

gboolean evaluate(gpointer data) {
    auto* script = static_cast<std::string*>(data);
    webkit_web_view_evaluate_javascript(view, script->data(), static_cast<gssize>(script->size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    delete script;
    return G_SOURCE_REMOVE;
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    if (std::strcmp(text, "go") == 0) {
        std::string init = "total = " + std::to_string(event_count);
        webkit_web_view_evaluate_javascript(view, init.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
        std::thread([] {
            for (int i = 0; i < event_count; ++i)
                g_main_context_invoke(nullptr, evaluate,
                                      new std::string("ev({\"seq\":" + std::to_string(i) + "})"));
        }).detach();
    } else if (std::strncmp(text, "done ", 5) == 0) {
        std::printf("events %s\n", text + 5);
        std::fflush(stdout);
        std::_Exit(0);
    }
    g_free(text);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    std::printf("loaded\n");
    std::fflush(stdout);
}

void on_activate(GtkApplication* app, gpointer) {
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "bench");
    view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_default_size(GTK_WINDOW(window), 900, 600);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_html(view, event_count > 0 ? kEventsPage : kEmptyPage, nullptr);
    gtk_widget_show_all(window);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--events") == 0) event_count = std::atoi(argv[2]);
    GtkApplication* app = gtk_application_new("com.cadenza.bench.bare", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
    char* gtk_argv[] = {argv[0], nullptr};
    return g_application_run(G_APPLICATION(app), 1, gtk_argv);
}
