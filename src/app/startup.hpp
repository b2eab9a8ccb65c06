#pragma once
// Start-up: building the application handle, the set-up step, and `run`.

#include "base/error.hpp"
#include "base/ports.hpp"
#include "core/app.hpp"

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
// engine on the system's default output and loads the lyrics cache. Fails only when
// the audio thread cannot start.
Status setup(App& app);

// How the bridges hand the page's calls to this application's commands.
CallFn call_commands(App& app);

// Entry point behind `main`: `--headless` serves the bridge on standard input and
// output; otherwise the window opens. Answers the process exit status.
int run(int argc, char** argv);

} // namespace cadenza
