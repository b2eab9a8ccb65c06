#pragma once
// The application handle: build configuration, the platform's facilities, the
// worker pools and the three shared state objects. One instance lives for the whole
// process; commands receive it by reference.

#include "config.hpp"
#include "error.hpp"
#include "platform/platform.hpp"
#include "pools.hpp"
#include "state.hpp"

#include <memory>

namespace cadenza {

struct PlayerHandle; // player/handle.hpp
struct LyricsState;  // lyrics/cache.hpp

struct App {
    Config config;
    EventSink* events = nullptr;
    Dialogs* dialogs = nullptr;
    Opener* opener = nullptr;
    CredentialStore* credentials = nullptr;
    PoolsPtr pools;

    LibraryState library;
    // Created by the set-up step, before the first command is dispatched.
    std::shared_ptr<PlayerHandle> player;
    std::shared_ptr<LyricsState> lyrics;
};

} // namespace cadenza
