#include "app/startup.hpp"

#include "app/command_list.hpp"
#include "app/media_session.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/window.hpp"
#include "core/dispatch.hpp"
#include "lyrics/cache.hpp"
#include "platform/gio/opener.hpp"
#include "platform/headless/bridge.hpp"
#include "platform/mpris/mpris.hpp"
#include "platform/sdl/sdl_output.hpp"
#include "platform/secret/secret_store.hpp"
#include "player/handle.hpp"
#include "profile/offline.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <system_error>

namespace cadenza {

// Weak here, so that the core library links without the window backend; the
// program built with the GTK backend carries the definition.
[[gnu::weak]] int run_window(int argc, char** argv, const WindowOptions& options, Opener& opener,
                             const StartCore& start);

std::unique_ptr<App> make_app(const Platform& platform) {
    auto app = std::make_unique<App>();
    app->config = load_config();
    app->events = platform.events;
    app->dialogs = platform.dialogs;
    app->opener = platform.opener;
    app->credentials = platform.credentials;
    app->pools = make_pools();
    app->commands = &command_list();
    app->offline_copy = &offline_copy;
    return app;
}

Status setup(App& app) {
    auto player = spawn_player(app, std::make_unique<SdlOutput>());
    if (!player) return fail(player.error());
    app.player = std::move(*player);
    app.lyrics = load_lyrics_state();
    // Saves cut short by a crash or a kill leave temporary files beside the data
    // files and the covers; they go in the background, off the start.
    post_blocking(*app.pools, [] {
        if (auto settings = settings_path()) remove_stale_temporaries(settings->parent_path());
        if (auto covers = covers_dir()) remove_stale_temporaries(*covers);
    });
    return {};
}

CallFn call_commands(App& app) {
    return [&app](std::string_view name, JsonDoc args, ReplyFn reply) {
        dispatch(app, name, std::move(args), std::move(reply));
    };
}

namespace {

// The system's media controls on the session bus, fed by `media`; they live as
// long as the process.
void start_media_controls(App& app, MediaSession& media, std::function<void()> raise,
                          std::function<void()> quit) {
    static std::unique_ptr<MprisControls> controls;
    controls = std::make_unique<MprisControls>(media.requests(std::move(raise), std::move(quit)));
    media.attach(app, *controls);
}

// Ends the headless program as the end of its input does, once the engine has
// reported what is on its channel.
[[noreturn]] void exit_headless(App& app) {
    app.player->stop_commands();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

// Queues and plays the files named on the command line, through the command table
// as the page would.
void open_files(App& app, const std::vector<std::string>& files) {
    if (files.empty()) return;
    JsonOut args;
    args.begin_object().key("paths").begin_array();
    for (const auto& f : files)
        args.value(f);
    args.end_array().end_object();
    auto doc = parse_json(args.take());
    if (!doc) return;
    dispatch(app, "player_open_files", std::move(*doc), [](CommandReply reply) {
        if (!reply)
            std::fprintf(stderr, "cadenza: apertura dei file non riuscita: %s\n", reply.error().c_str());
    });
}

int run_headless(const std::vector<std::string>& files) {
    std::ios::sync_with_stdio(false);
    HeadlessBridge bridge(stdout);
    MediaSession media(&bridge);
    GioOpener opener;
    SecretServiceStore credentials;
    auto app = make_app({&media, &bridge, &opener, &credentials});
    if (auto st = setup(*app); !st) {
        std::fprintf(stderr, "cadenza: avvio non riuscito: %s\n", st.error().display().c_str());
        return 1;
    }
    App& core = *app;
    start_media_controls(core, media, nullptr, [&core] { exit_headless(core); });
    open_files(core, files);
    bridge.serve(call_commands(*app), std::cin);
    // Every command has answered. Once the engine has reported what is still on its
    // channel the process ends here, as the window does: tearing the application
    // down would only free the library record by record and wait for the audio
    // device to drain.
    exit_headless(*app);
}

// The window's start: the core on the window's events and pickers, with the
// system's browser opener and credential store. The application lives as long as
// the process.
GioOpener& browser_opener() {
    static GioOpener opener;
    return opener;
}

std::expected<CallFn, std::string> start_core(const WindowFacilities& window) {
    static SecretServiceStore credentials;
    static std::unique_ptr<App> app;
    static std::unique_ptr<MediaSession> media;
    media = std::make_unique<MediaSession>(window.events);
    app = make_app({media.get(), window.dialogs, &browser_opener(), &credentials});
    if (auto st = setup(*app); !st) return std::unexpected(st.error().display());
    start_media_controls(*app, *media, window.raise, window.quit);
    return call_commands(*app);
}

// A file named on the command line as a file:// URI: a path relative to the
// working folder is made absolute, and every byte outside the plain ones is
// escaped, so that names that are not UTF-8 survive the JSON of the command.
std::string file_argument(std::string_view arg) {
    if (arg.starts_with("file:")) return std::string(arg);
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(arg), ec);
    return cover_url(ec ? std::string(arg) : abs.lexically_normal().string());
}

} // namespace

int run(int argc, char** argv) {
    log::init_from_env();
    // A closed reader must show as a failed write, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    bool headless = false;
    WindowOptions window;
    if (const char* v = std::getenv("CADENZA_AUTOMATION"); v && std::string_view(v) == "1")
        window.automation = true;
    for (int i = 1; i < argc; ++i) {
        std::string_view a(argv[i]);
        if (a == "--headless")
            headless = true;
        else if (a == "--automation")
            window.automation = true;
        else if (!a.starts_with("-") && !a.empty())
            window.files.push_back(file_argument(a));
        else {
            std::fprintf(stderr, "cadenza: opzione sconosciuta: %s\n", argv[i]);
            return 2;
        }
    }
    int status;
    if (headless) {
        status = run_headless(window.files);
    } else if (run_window) {
        status = run_window(argc, argv, window, browser_opener(), start_core);
    } else {
        std::fprintf(stderr, "cadenza: questa build non ha la finestra; usare --headless\n");
        status = 1;
    }
    // The audio thread lives as long as the process and is never joined: leave
    // without running static destructors under its feet.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

} // namespace cadenza
