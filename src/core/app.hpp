#pragma once
// The application handle: build configuration, the platform's facilities, the
// worker pools and the three shared state objects. One instance lives for the whole
// process; commands receive it by reference.

#include "base/config.hpp"
#include "base/error.hpp"
#include "base/pools.hpp"
#include "base/ports.hpp"
#include "core/library_state.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace cadenza {

class CommandTable;  // core/dispatch.hpp
struct PlayerHandle; // player/handle.hpp
struct Profile;      // settings/active_library.hpp
struct LyricsState;  // lyrics/cache.hpp

struct App {
    Config config;
    EventSink* events = nullptr;
    Dialogs* dialogs = nullptr;
    Opener* opener = nullptr;
    CredentialStore* credentials = nullptr;
    PoolsPtr pools;
    // The commands the bridges dispatch; set by start-up.
    const CommandTable* commands = nullptr;

    LibraryState library;
    // Created by the set-up step, before the first command is dispatched.
    std::shared_ptr<PlayerHandle> player;
    std::shared_ptr<LyricsState> lyrics;
    // The local copy of a server track, downloaded when missing: how the player
    // resolves profile-library tracks without knowing the account client. Set by
    // start-up; see profile/offline.hpp for the answers.
    Result<std::optional<std::filesystem::path>> (*offline_copy)(App& app, const Profile& account,
                                                                 const std::string& track_id) = nullptr;
};

} // namespace cadenza
