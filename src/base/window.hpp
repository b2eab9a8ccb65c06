#pragma once
// The window shell as start-up sees it: a backend opens the window with the page,
// makes the facilities only it can offer (the page's events, the native pickers),
// lets start-up build the core on them and then passes the page's calls on.

#include "base/ports.hpp"

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace cadenza {

struct WindowOptions {
    // Lets WebDriver drive the page (tests only): `--automation` or CADENZA_AUTOMATION=1.
    bool automation = false;
    // Audio files to play, as file:// URIs, in order (from the command line).
    std::vector<std::string> files;
};

// What the window backend makes before the core starts.
struct WindowFacilities {
    EventSink* events;
    Dialogs* dialogs;
    // Bring the window forward, and end the program as closing the window does;
    // both may be called on any thread.
    std::function<void()> raise;
    std::function<void()> quit;
};

// Builds and starts the core on the window's facilities: answers how the page's
// calls reach it, or why the start failed (the window then does not open).
using StartCore = std::function<std::expected<CallFn, std::string>(const WindowFacilities&)>;

// Runs the window and its event loop until it ends; answers the exit status. Web
// links the user clicks in the page go to `opener`.
// Defined by the window backend (src/platform/gtk/) when the program is built with
// one: start-up refers to it weakly, so the core links without it.
int run_window(int argc, char** argv, const WindowOptions& options, Opener& opener, const StartCore& start);

} // namespace cadenza
