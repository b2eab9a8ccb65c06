#pragma once
// The audio engine: the body of the thread "cadenza-audio". It owns the output
// stream, the playing sink, the queue (inside the shared snapshot) and the sleep
// timer; it carries out PlayerCommands one at a time in arrival order and, about
// four times a second, does its idle pass: position tick, end of track, sleep
// timer, output watchdog. The entry that follows the current one is kept queued in
// the sink, so that the sound goes on into it without a gap; the books (queue,
// current entry, events) move when the engine sees that the device went on, at the
// idle pass or before the next command.
//
// Threads: everything here runs on the engine thread. The snapshot mutex is taken
// for one command, one tick or one event copy at a time and never held while the
// loop waits on the channel. The sink shares atomics with the device thread; the
// output's failure flag is set from the backend.

#include "base/audio_output.hpp"
#include "core/app.hpp"
#include "player/channel.hpp"
#include "player/sink.hpp"
#include "player/types.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

namespace cadenza {

using Clock = std::chrono::steady_clock;

// Runs until the channel closes, or returns at once when no output can be opened.
void run_engine(CommandChannel& channel, App& app, std::shared_ptr<SharedSnapshot> shared,
                AudioOutput& output);

// The sample rates an MP3 stream can have (MPEG-1, 2 and 2.5: 8000 to 48000 Hz).
bool is_mp3_rate(uint32_t rate);
// The rate most tracks of the scan cache have, counting only MP3 rates (any other
// value comes from a damaged or hand-made cache); 44100 without a readable cache
// or without such a rate.
uint32_t preferred_rate(const std::filesystem::path& scan_cache);
uint32_t preferred_rate();

// --- Steps on the snapshot (the caller holds its mutex) ----------------------------

// Opens the current entry into the sink; a file that cannot be opened or decoded
// leaves the entry current with status "stopped".
void load_current(Sink& sink, PlayerSnapshot& s, bool autoplay);
// Drops the current entry and starts the one that takes its place.
void advance(Sink& sink, PlayerSnapshot& s);

// --- Gapless transitions -----------------------------------------------------------

// The entry `advance` would start after the current one; none without a current
// entry or with nothing else in the queue.
std::optional<std::size_t> following_index(const PlayerSnapshot& s);

// The last file the engine failed to queue behind a loaded track (another rate,
// unreadable, or too late), so that it is not opened again on every pass.
struct NextAttempt {
    uint64_t track = 0; // Sink::sources_appended when it was tried
    std::string path;
};

// Keeps the books and the sink's queued next track in step (the caller holds the
// snapshot mutex). When the device has gone on into the queued track, the current
// entry changes as `advance` would change it, without reloading anything; should
// the queue no longer have that track next, `advance` itself runs. Then the
// decoder of the entry that follows is queued in the sink, or a queued one that no
// longer follows is withdrawn. Answers whether the current entry changed, so that
// state and queue events are due.
bool sync_next(Sink& sink, PlayerSnapshot& s, NextAttempt& tried);

// Which events a command asks for after it ran.
struct CommandEvents {
    bool state = false;
    bool queue = false;
};
// Carries out one command other than the sleep-timer pair on the snapshot and sink.
CommandEvents apply_command(Sink& sink, PlayerSnapshot& s, PlayerCommand& cmd);

// --- Output watchdog ------------------------------------------------------------

// The last position seen to advance while playing, when, and in which loaded track.
struct StallMark {
    double position_secs = 0.0;
    Clock::time_point since;
    uint64_t track = 0;
};

struct WatchdogState {
    std::optional<std::string> device_name;
    Clock::time_point last_device_check;
    std::optional<Clock::time_point> last_reopen;
    std::optional<StallMark> stall_mark;
};

// One watchdog pass without the reopen itself: answers whether the output should be
// reopened now. `track` numbers the loaded track (Sink::sources_appended): a new
// track starts a new mark, so a run of tracks shorter than an idle pass, each
// starting at 0, never looks like a stuck position. `read_name` is called at most
// once a second; its log lines are written here.
bool watchdog_wants_reopen(WatchdogState& wd, Clock::time_point now, bool output_failed,
                           const std::function<std::optional<std::string>()>& read_name, PlayerStatus status,
                           double position_secs, uint64_t track);

} // namespace cadenza
