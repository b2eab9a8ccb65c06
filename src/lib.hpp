#pragma once
// Start-up: building the application handle, the set-up step, and `run`.

#include "app.hpp"
#include "error.hpp"

#include <memory>

namespace cadenza {

struct Platform {
    EventSink* events;
    Dialogs* dialogs;
    Opener* opener;
    CredentialStore* credentials;
};

// The handle with its configuration, pools and an empty LibraryState.
std::unique_ptr<App> make_app(const Platform& platform);

// Runs once on the main thread before any command is dispatched: starts the audio
// engine and loads the lyrics cache. Fails only when the audio thread cannot start.
Status setup(App& app);

struct WindowOptions {
    // Lets WebDriver drive the page (tests only): `--automation` or CADENZA_AUTOMATION=1.
    bool automation = false;
};

// The window shell's entry point: opens the window with the page and runs the
// event loop until it ends. Defined by the GTK backend (src/platform/gtk/) when
// the program is built with it; the core library never needs it.
int run_window(int argc, char** argv, const WindowOptions& options);

// Entry point behind `main`: `--headless` serves the bridge on standard input and
// output; otherwise the window opens. Answers the process exit status.
int run(int argc, char** argv);

} // namespace cadenza
