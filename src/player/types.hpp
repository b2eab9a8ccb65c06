#pragma once
// The values that cross the borders of the audio engine: queue entries, the
// observable player state, the commands sent to the engine thread and the JSON
// forms the page receives.

#include "player/gain.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace cadenza {

// One entry of the play queue, and the current track of the snapshot.
struct QueueItem {
    std::string id;
    std::string title;
    std::string artist;
    double duration_secs = 0.0; // from the track record, not measured by the decoder
    std::optional<std::string> cover;
    bool manual = false; // queued by hand: kept together right after the current entry
    std::string path;    // the file the engine opens; never sent to the page

    bool operator==(const QueueItem&) const = default;
};

enum class PlayerStatus { Stopped, Playing, Paused };

struct PlayerSnapshot {
    PlayerStatus status = PlayerStatus::Stopped;
    std::optional<QueueItem> current_track;
    double position_secs = 0.0;
    double duration_secs = 0.0;
    float volume = 1.0f;
    std::vector<QueueItem> queue;
    std::optional<std::size_t> current_index; // always smaller than queue.size() when set
};

// The snapshot shared by the engine thread (its only writer) and the command
// handlers, behind the player's only lock (the rule is in player/handle.hpp).
struct SharedSnapshot {
    std::mutex mutex;
    PlayerSnapshot state;
};

namespace cmd {
struct PlayTracks {
    bool autoplay = true;
    std::size_t start_index = 0;
    std::vector<QueueItem> items;
};
struct Play {};
struct Pause {};
struct Next {};
struct Prev {};
struct Seek {
    double position_secs = 0.0;
};
struct SetVolume {
    float volume = 1.0f;
};
struct PlayIndex {
    std::size_t index = 0;
};
struct Enqueue {
    QueueItem item;
};
struct PlayNext {
    QueueItem item;
};
struct MoveItem {
    std::size_t from = 0;
    std::size_t to = 0;
};
struct ClearQueue {};
struct SetSleepTimer {
    uint32_t minutes = 0;
};
struct CancelSleepTimer {};
struct SetReplayGain {
    GainSettings settings;
};
} // namespace cmd

using PlayerCommand =
    std::variant<cmd::PlayTracks, cmd::Play, cmd::Pause, cmd::Next, cmd::Prev, cmd::Seek, cmd::SetVolume,
                 cmd::PlayIndex, cmd::Enqueue, cmd::PlayNext, cmd::MoveItem, cmd::ClearQueue,
                 cmd::SetSleepTimer, cmd::CancelSleepTimer, cmd::SetReplayGain>;

// --- JSON forms (keys in the documented order, non-finite numbers as null) ------

const char* status_text(PlayerStatus s);
std::string queue_item_json(const QueueItem& item);
std::string snapshot_json(const PlayerSnapshot& s);

// Event names and payloads.
inline constexpr const char* kEventStateChanged = "player://state-changed";
inline constexpr const char* kEventPositionTick = "player://position-tick";
inline constexpr const char* kEventQueueChanged = "player://queue-changed";
inline constexpr const char* kEventSleepTimerFired = "player://sleep-timer-fired";

std::string state_event_json(const PlayerSnapshot& s);
std::string position_tick_json(double position_secs);
std::string queue_event_json(const PlayerSnapshot& s);

} // namespace cadenza
