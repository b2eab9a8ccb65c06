/*
 * Shows native GTK file choosers and returns the chosen local paths, whichever thread asks. The
 * pick methods all go through run, which shows the chooser in place when the caller owns the
 * default main context. From another thread it posts the request to that context and blocks on a
 * future until the user answers, so the main loop must be running for the call to return. A
 * cancelled chooser gives an empty list, which the single-choice methods turn into nullopt.
 */
#include "platform/gtk/dialogs.hpp"

#include <cctype>
#include <future>
#include <memory>

namespace cadenza {

namespace fs = std::filesystem;

namespace {

struct PickRequest {
    GtkWindow* parent;
    GtkFileChooserAction action;
    bool multiple;
    std::vector<FileFilter> filters;
    std::promise<std::vector<fs::path>> done;
};

// "*.mp3" that also matches "*.MP3" and "*.Mp3": GTK 3 patterns are case-sensitive.
std::string any_case_pattern(const std::string& extension) {
    std::string p = "*.";
    for (unsigned char c : extension) {
        if (std::isalpha(c)) {
            p += '[';
            p += static_cast<char>(std::tolower(c));
            p += static_cast<char>(std::toupper(c));
            p += ']';
        } else {
            p += static_cast<char>(c);
        }
    }
    return p;
}

std::vector<fs::path> chosen_paths(GtkFileChooser* chooser) {
    std::vector<fs::path> out;
    GSList* files = gtk_file_chooser_get_files(chooser);
    for (GSList* f = files; f; f = f->next) {
        // A file without a local path yields null here and is left out of the result.
        if (char* path = g_file_get_path(G_FILE(f->data))) {
            out.emplace_back(path);
            g_free(path);
        }
    }
    // The caller owns both the list and its GFile elements, so both are released.
    g_slist_free_full(files, g_object_unref);
    return out;
}

// The caller owns the returned reference and must unref it once the dialog has been answered.
GtkFileChooserNative* make_chooser(PickRequest& req) {
    const char* title = req.action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "Scegli la cartella musica"
                        : req.multiple                                      ? "Scegli i file audio"
                                                                            : "Scegli un file audio";
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title, req.parent, req.action, "Apri", "Annulla");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), req.multiple);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    for (const auto& f : req.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions)
            gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter); // takes the floating ref
    }
    return chooser;
}

// The main loop's share of a request; the waiting worker holds the other one.
using SharedRequest = std::shared_ptr<PickRequest>;

// Any response but accept delivers an empty list, so the waiting worker wakes on cancel too. That
// worker may drop its share as soon as the value is set; the share held here keeps the promise
// alive until set_value has returned.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* req = static_cast<SharedRequest*>(data);
    std::vector<fs::path> paths;
    if (response == GTK_RESPONSE_ACCEPT) paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
    (*req)->done.set_value(std::move(paths));
    delete req;
    g_object_unref(dialog);
}

gboolean show_on_main(gpointer data) {
    auto* req = static_cast<SharedRequest*>(data);
    GtkFileChooserNative* chooser = make_chooser(**req);
    g_signal_connect(chooser, "response", G_CALLBACK(on_response), req);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return G_SOURCE_REMOVE;
}

} // namespace

std::vector<fs::path> GtkDialogs::run(GtkFileChooserAction action, bool multiple,
                                      const std::vector<FileFilter>& filters) {
    auto req = std::make_shared<PickRequest>(PickRequest{parent_, action, multiple, filters, {}});
    auto result = req->done.get_future();
    // Blocking on the future here would deadlock, since the response arrives through this same
    // thread's loop; gtk_native_dialog_run keeps that loop turning instead.
    if (g_main_context_is_owner(g_main_context_default())) {
        GtkFileChooserNative* chooser = make_chooser(*req);
        gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
        std::vector<fs::path> paths;
        if (response == GTK_RESPONSE_ACCEPT) paths = chosen_paths(GTK_FILE_CHOOSER(chooser));
        g_object_unref(chooser);
        return paths;
    }
    // The callback carries only a raw pointer, so the share goes on the heap and on_response
    // deletes it.
    g_main_context_invoke(nullptr, show_on_main, new SharedRequest(req));
    return result.get();
}

std::optional<fs::path> GtkDialogs::pick_folder() {
    auto paths = run(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false, {});
    if (paths.empty()) return std::nullopt;
    return paths.front();
}

std::optional<fs::path> GtkDialogs::pick_file(const std::vector<FileFilter>& filters) {
    auto paths = run(GTK_FILE_CHOOSER_ACTION_OPEN, false, filters);
    if (paths.empty()) return std::nullopt;
    return paths.front();
}

std::vector<fs::path> GtkDialogs::pick_files(const std::vector<FileFilter>& filters) {
    return run(GTK_FILE_CHOOSER_ACTION_OPEN, true, filters);
}

} // namespace cadenza
