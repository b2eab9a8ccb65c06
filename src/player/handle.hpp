#pragma once
// PlayerHandle: how the rest of the program reaches the audio engine. It sends
// commands over an unbounded channel (never waiting for the engine) and reads a
// copy of the shared PlayerSnapshot.
//
// Ownership and locking: the snapshot sits behind `SharedSnapshot::mutex`, the only
// lock of the player. Only the engine thread writes the snapshot; it holds the
// mutex while it carries out one command (load included), writes a tick or copies
// the state for an event, and never while it waits on the channel. Command handlers
// on any thread call send and snapshot concurrently.

#include "base/audio_output.hpp"
#include "core/app.hpp"
#include "player/channel.hpp"
#include "player/types.hpp"

#include <latch>
#include <memory>
#include <mutex>

namespace cadenza {

struct PlayerHandle {
    std::shared_ptr<CommandChannel> channel;
    std::shared_ptr<SharedSnapshot> shared;
    // Counted down by the engine thread as its very last step.
    std::shared_ptr<std::latch> finished;

    PlayerHandle() = default;
    PlayerHandle(const PlayerHandle&) = delete;
    PlayerHandle& operator=(const PlayerHandle&) = delete;
    // Closes the channel and waits for the engine thread to finish, so that it never
    // outlives the application it reports to. (The program itself never drops its
    // handle: it exits without tearing anything down.)
    ~PlayerHandle();

    // For the end of the process: closes the channel and waits until the engine has
    // carried out and reported every command already sent. The engine thread then
    // goes on closing the audio output, which waits for the device to drain; the
    // caller does not wait for that.
    void stop_commands() const;

    // Puts the command on the channel; "motore audio non raggiungibile" once the
    // engine thread has ended.
    Status send(PlayerCommand cmd) const;
    // A deep copy of the snapshot.
    PlayerSnapshot snapshot() const;
};

// Starts the engine thread "cadenza-audio" on the given output backend (start-up
// hands the system's default output). Fails with "impossibile avviare il thread
// audio" when the thread cannot be created; having no audio device is not a failure
// here (the engine ends by itself).
Result<std::shared_ptr<PlayerHandle>> spawn_player(App& app, std::unique_ptr<AudioOutput> output);

} // namespace cadenza
