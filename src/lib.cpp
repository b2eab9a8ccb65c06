#include "lib.hpp"

#include "log.hpp"
#include "lyrics/cache.hpp"
#include "platform/gio/opener.hpp"
#include "platform/headless/bridge.hpp"
#include "platform/secret/secret_store.hpp"
#include "player/handle.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

namespace cadenza {

// Weak here, so that the core library links without the window backend; the
// program built with the GTK backend carries the definition.
[[gnu::weak]] int run_window(int argc, char** argv, const WindowOptions& options);

std::unique_ptr<App> make_app(const Platform& platform) {
    auto app = std::make_unique<App>();
    app->config = load_config();
    app->events = platform.events;
    app->dialogs = platform.dialogs;
    app->opener = platform.opener;
    app->credentials = platform.credentials;
    app->pools = make_pools();
    return app;
}

Status setup(App& app) {
    auto player = spawn_player(app);
    if (!player) return fail(player.error());
    app.player = std::move(*player);
    app.lyrics = load_lyrics_state();
    return {};
}

namespace {

int run_headless() {
    std::ios::sync_with_stdio(false);
    HeadlessBridge bridge(stdout);
    GioOpener opener;
    SecretServiceStore credentials;
    auto app = make_app({&bridge, &bridge, &opener, &credentials});
    if (auto st = setup(*app); !st) {
        std::fprintf(stderr, "cadenza: avvio non riuscito: %s\n", st.error().display().c_str());
        return 1;
    }
    bridge.serve(*app, std::cin);
    // Every command has answered. Once the engine has reported what is still on its
    // channel the process ends here, as the window does: tearing the application
    // down would only free the library record by record and wait for the audio
    // device to drain.
    app->player->stop_commands();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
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
        else {
            std::fprintf(stderr, "cadenza: opzione sconosciuta: %s\n", argv[i]);
            return 2;
        }
    }
    int status;
    if (headless) {
        status = run_headless();
    } else if (run_window) {
        status = run_window(argc, argv, window);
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
