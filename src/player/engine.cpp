/*
 * Runs playback from one loop: commands are taken from a channel and applied to the sink and the
 * shared snapshot, and an idle pass comes between them. The steps on the snapshot expect the
 * caller to hold its mutex, while the functions that send events take that mutex themselves, so a
 * change is made under the lock, the lock is released and the events go out afterwards. Around
 * each command and on each tick the queued next track is reconciled with the device, so that a
 * gapless transition reaches the books before anything else alters them. When the output fails or
 * stalls, the stream and sink are replaced and the current entry is loaded again at its old
 * position.
 */
#include "player/engine.hpp"

#include "base/log.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

namespace cadenza {

namespace {

constexpr auto kIdleEvery = std::chrono::milliseconds(250);
// With the pause below this bounds the wait to 15 × 20 ms = 300 ms, during which the engine reads
// no commands.
constexpr int kReopenSeekAttempts = 15;
constexpr auto kReopenSeekPause = std::chrono::milliseconds(20);

// Leaves the queue and the volume alone: callers that want the queue emptied do it themselves.
void empty_player(Sink& sink, PlayerSnapshot& s) {
    s.current_index.reset();
    sink.clear();
    s.status = PlayerStatus::Stopped;
    s.current_track.reset();
    s.position_secs = 0.0;
    s.duration_secs = 0.0;
}

// A seek target the decoder can take: negatives and NaN are the start, anything
// past the end is the end (of the decoded stream, else of the track record).
double bounded_seek_target(const Sink& sink, const PlayerSnapshot& s, double p) {
    // Written as a negated comparison because NaN compares false with everything: `p <= 0.0` would
    // let it through.
    if (!(p > 0.0)) return 0.0;
    double end = sink.source_duration();
    if (end <= 0.0) end = s.duration_secs;
    if (end > 0.0) return std::min(p, end);
    // With no known end an infinite target has nothing to be cut down to, so it becomes the start.
    return std::isfinite(p) ? p : 0.0;
}

} // namespace

// Erasing the current entry makes its successor slide into the same index: in a queue of three
// with index 1, old entry 2 becomes entry 1 and plays. Without a current entry nothing is erased
// and the first one starts.
void advance(Sink& sink, PlayerSnapshot& s) {
    if (s.current_index && *s.current_index < s.queue.size())
        s.queue.erase(s.queue.begin() + static_cast<std::ptrdiff_t>(*s.current_index));
    if (s.queue.empty()) {
        empty_player(sink, s);
        return;
    }
    // The last entry has no successor, so the index wraps: index 2 of three is out of range once
    // two are left and becomes 0.
    if (!s.current_index || *s.current_index >= s.queue.size()) s.current_index = 0;
    // If the file cannot be opened the status becomes Stopped, and since tick advances only while
    // Playing, the engine does not run on through a queue of unreadable files.
    load_current(sink, s, true);
}

// `n` and `c` are the queue size and current index from before the command; branches that alter
// the queue go on using these old values. The result only names the events due, since they cannot
// be sent while the caller holds the mutex.
CommandEvents apply_command(Sink& sink, PlayerSnapshot& s, PlayerCommand& command) {
    const std::size_t n = s.queue.size();
    const auto c = s.current_index;
    // Without a current entry this is the end of the queue; the cap keeps the insertion point
    // within it.
    auto after_current = [&] { return c ? std::min(*c + 1, n) : n; };

    return std::visit(
        [&](auto& m) -> CommandEvents {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, cmd::PlayTracks>) {
                s.queue = std::move(m.items);
                if (s.queue.empty()) {
                    empty_player(sink, s);
                } else {
                    // A start index past the end means the last entry; the subtraction relies on
                    // the empty queue having been dealt with above.
                    s.current_index = std::min(m.start_index, s.queue.size() - 1);
                    load_current(sink, s, m.autoplay);
                }
                return {true, true};
            } else if constexpr (std::is_same_v<T, cmd::Play>) {
                if (c) {
                    sink.play();
                    s.status = PlayerStatus::Playing;
                }
                return {true, false};
            } else if constexpr (std::is_same_v<T, cmd::Pause>) {
                sink.pause();
                s.status = PlayerStatus::Paused;
                return {true, false};
            } else if constexpr (std::is_same_v<T, cmd::Next>) {
                advance(sink, s);
                return {true, true};
            } else if constexpr (std::is_same_v<T, cmd::Prev>) {
                // Unlike Next, going back removes nothing from the queue. More than three seconds
                // into a track it restarts that track instead, and then only the state event is
                // due.
                if (n == 0) return {};
                if (!c) {
                    s.current_index = 0;
                } else if (s.position_secs > 3.0) {
                    (void)sink.seek(0.0);
                    s.position_secs = 0.0;
                    return {true, false};
                } else {
                    // `n` is added before subtracting because the index is unsigned: from entry 0
                    // of three, (0 + 3 - 1) % 3 = 2, the last one.
                    s.current_index = (*c + n - 1) % n;
                }
                load_current(sink, s, true);
                return {true, true};
            } else if constexpr (std::is_same_v<T, cmd::Seek>) {
                double p = bounded_seek_target(sink, s, m.position_secs);
                (void)sink.seek(p);
                // The snapshot shows the target at once; while playing, the next tick replaces it
                // with the sink's own position.
                s.position_secs = p;
                return {true, false};
            } else if constexpr (std::is_same_v<T, cmd::SetVolume>) {
                // NaN is caught first because std::clamp would hand it back unchanged.
                float v = std::isnan(m.volume) ? 0.0f : std::clamp(m.volume, 0.0f, 1.0f);
                // The sink gets the square of the volume, 0.5 becoming 0.25, while the snapshot
                // keeps the plain value. Reopening the output has to apply the same square.
                sink.set_amplitude(v * v);
                s.volume = v;
                return {true, false};
            } else if constexpr (std::is_same_v<T, cmd::SetReplayGain>) {
                // These settings are not part of the snapshot: the sink holds them, and reopen
                // copies them from the old sink to the new one.
                sink.set_gain_settings(m.settings);
                return {};
            } else if constexpr (std::is_same_v<T, cmd::PlayIndex>) {
                if (m.index < n) {
                    s.current_index = m.index;
                    load_current(sink, s, true);
                }
                return {true, true};
            } else if constexpr (std::is_same_v<T, cmd::Enqueue>) {
                if (m.item.manual) {
                    // Manual entries form a run right after the current one and keep their order
                    // of arrival. With entry 0 current and entries 1 and 2 manual, the position
                    // moves from 1 to 3, ahead of the first ordinary entry. The insertion is
                    // behind the current entry, so its index stays valid.
                    std::size_t pos = c ? std::min(*c + 1, n) : 0;
                    while (pos < n && s.queue[pos].manual)
                        ++pos;
                    s.queue.insert(s.queue.begin() + static_cast<std::ptrdiff_t>(pos), std::move(m.item));
                } else {
                    s.queue.push_back(std::move(m.item));
                }
                return {false, true};
            } else if constexpr (std::is_same_v<T, cmd::PlayNext>) {
                // The mark makes later manual additions line up behind this entry, which itself
                // goes ahead of those already waiting.
                m.item.manual = true;
                s.queue.insert(s.queue.begin() + static_cast<std::ptrdiff_t>(after_current()),
                               std::move(m.item));
                return {false, true};
            } else if constexpr (std::is_same_v<T, cmd::MoveItem>) {
                // `to` is the index the entry has after the move, so it is applied to the queue
                // already shortened: moving 1 to 3 in A B C D gives A C D B.
                if (m.from != m.to && m.from < n && m.to < n) {
                    QueueItem item = std::move(s.queue[m.from]);
                    s.queue.erase(s.queue.begin() + static_cast<std::ptrdiff_t>(m.from));
                    s.queue.insert(s.queue.begin() + static_cast<std::ptrdiff_t>(m.to), std::move(item));
                    // The current index follows its entry, not its place. With C current at 2,
                    // moving 1 to 3 shifts it to 1, and moving 3 to 0 shifts it to 3; entries
                    // outside the moved range keep their index.
                    if (c) {
                        if (*c == m.from)
                            s.current_index = m.to;
                        else if (m.from < *c && *c <= m.to)
                            s.current_index = *c - 1;
                        else if (m.to <= *c && *c < m.from)
                            s.current_index = *c + 1;
                    }
                }
                return {false, true};
            } else if constexpr (std::is_same_v<T, cmd::ClearQueue>) {
                // The current entry survives and the sink is not touched, so its sound goes on. It
                // is copied out first because clearing destroys the original.
                if (c && *c < n) {
                    QueueItem keep = s.queue[*c];
                    s.queue.clear();
                    s.queue.push_back(std::move(keep));
                    s.current_index = 0;
                } else {
                    s.queue.clear();
                    empty_player(sink, s);
                }
                return {true, true};
            } else {
                return {}; // the sleep timer lives in the loop
            }
        },
        command);
}

namespace {

class Engine {
  public:
    Engine(CommandChannel& channel, App& app, std::shared_ptr<SharedSnapshot> shared, AudioOutput& output)
        : channel_(channel), app_(app), shared_(std::move(shared)), output_(output) {}

    void run();

  private:
    void emit(const char* name, std::string payload) {
        if (app_.events) app_.events->emit(name, std::move(payload));
    }
    // Takes the snapshot mutex, which is not recursive: calling this or emit_queue with the lock
    // held would deadlock.
    void emit_state() {
        std::lock_guard lock(shared_->mutex);
        emit(kEventStateChanged, state_event_json(shared_->state));
    }
    void emit_queue() {
        std::lock_guard lock(shared_->mutex);
        emit(kEventQueueChanged, queue_event_json(shared_->state));
    }

    // The books catch up with the device (sync_next), under the caller's lock; a
    // track it went on into is announced as if it had been loaded now, before
    // anything else happens to it.
    void follow_device(std::unique_lock<std::mutex>& lock) {
        if (!sync_next(*sink_, shared_->state, next_tried_)) return;
        // The events need the mutex, so it is released for them and taken again: the caller holds
        // it on return, as before.
        lock.unlock();
        emit_state();
        emit_queue();
        lock.lock();
    }
    void handle(PlayerCommand& command);
    void idle_pass();
    void tick();
    void sleep_timer(Clock::time_point now);
    void watchdog(Clock::time_point now);
    void reopen(Clock::time_point now);

    CommandChannel& channel_;
    App& app_;
    std::shared_ptr<SharedSnapshot> shared_;
    AudioOutput& output_;

    uint32_t preferred_rate_ = 44100;
    std::shared_ptr<std::atomic<bool>> output_failed_ = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<AudioStream> stream_;
    std::unique_ptr<Sink> sink_;
    std::optional<Clock::time_point> sleep_deadline_;
    WatchdogState watchdog_;
    NextAttempt next_tried_;
};

void Engine::run() {
    preferred_rate_ = preferred_rate();
    auto opened = output_.open(preferred_rate_, output_failed_, false);
    if (!opened) {
        log::error("inizializzazione output audio fallita: {}", opened.error());
        return;
    }
    stream_ = std::move(*opened);
    sink_ = std::make_unique<Sink>(stream_->format());
    sink_->set_amplitude(1.0f);
    stream_->attach(sink_.get());
    // The starting device name and time give the watchdog its baseline; without them its first
    // check would take the present device for a change and reopen the output.
    watchdog_.device_name = output_.default_device_name();
    watchdog_.last_device_check = Clock::now();

    // The idle pass comes every 250 ms: after a quiet quarter of a second, and also
    // between commands when they keep arriving faster than that, so that the end of
    // a track, the sleep timer and the watchdog are never starved.
    auto next_idle = Clock::now() + kIdleEvery;
    for (;;) {
        PlayerCommand command;
        auto got = channel_.receive_until(next_idle, command);
        if (got == CommandChannel::Recv::Closed) break;
        if (got == CommandChannel::Recv::Command) handle(command);
        if (Clock::now() >= next_idle) {
            idle_pass();
            // Counted from the end of the pass, so that a slow one, such as a reopen, is not
            // followed by a burst of overdue passes.
            next_idle = Clock::now() + kIdleEvery;
        }
    }
    // No command is read and no event is emitted after this point.
    channel_.close_receiver();
    // The stream lets go of the sink and closes before the sink is destroyed. Left to the
    // destructor, the members would go in reverse order, the sink first.
    stream_->attach(nullptr);
    stream_.reset();
    sink_.reset();
}

void Engine::handle(PlayerCommand& command) {
    if (auto* t = std::get_if<cmd::SetSleepTimer>(&command)) {
        // Capped at a year: the largest counts would overflow the clock and
        // pause at once.
        constexpr uint32_t kMaxSleepMinutes = 60 * 24 * 365;
        // A new timer replaces a running one; zero minutes fires at the next idle pass.
        sleep_deadline_ = Clock::now() + std::chrono::minutes(std::min(t->minutes, kMaxSleepMinutes));
        return;
    }
    if (std::holds_alternative<cmd::CancelSleepTimer>(command)) {
        sleep_deadline_.reset();
        return;
    }
    CommandEvents events;
    {
        std::unique_lock lock(shared_->mutex);
        // The command sees the books as the device left them, and the track that
        // follows is queued again for what the command changed.
        follow_device(lock);
        events = apply_command(*sink_, shared_->state, command);
        // If the device moved on while the command ran, both events are due whatever the command
        // itself asked for.
        if (sync_next(*sink_, shared_->state, next_tried_)) events = {true, true};
    }
    if (events.state) emit_state();
    if (events.queue) emit_queue();
}

void Engine::idle_pass() {
    tick();
    // Read after the tick, which may have spent time opening a file. The watchdog comes last and
    // so judges the position the tick has just stored.
    auto now = Clock::now();
    sleep_timer(now);
    watchdog(now);
}

void Engine::tick() {
    std::unique_lock lock(shared_->mutex);
    PlayerSnapshot& s = shared_->state;
    follow_device(lock);
    // An empty sink while Playing means the track ended with nothing queued behind it, so the next
    // entry is loaded the ordinary way.
    if (s.status == PlayerStatus::Playing && s.current_index && sink_->len() == 0) {
        advance(*sink_, s);
        sync_next(*sink_, s, next_tried_);
        lock.unlock();
        emit_state();
        emit_queue();
        return;
    }
    std::optional<double> pos;
    if (s.status == PlayerStatus::Playing) {
        pos = sink_->position();
        s.position_secs = *pos;
    }
    lock.unlock();
    if (pos) emit(kEventPositionTick, position_tick_json(*pos));
}

void Engine::sleep_timer(Clock::time_point now) {
    if (!sleep_deadline_ || now < *sleep_deadline_) return;
    {
        std::lock_guard lock(shared_->mutex);
        sink_->pause();
        shared_->state.status = PlayerStatus::Paused;
    }
    emit_state();
    emit(kEventSleepTimerFired, "null");
    sleep_deadline_.reset();
}

void Engine::watchdog(Clock::time_point now) {
    stream_->poll_errors();
    PlayerStatus status;
    double position;
    {
        // Copied out so that the device name is looked up without holding the mutex.
        std::lock_guard lock(shared_->mutex);
        status = shared_->state.status;
        position = shared_->state.position_secs;
    }
    bool wanted = watchdog_wants_reopen(
        watchdog_, now, output_failed_->load(), [&] { return output_.default_device_name(); }, status,
        position, sink_->sources_appended());
    if (wanted) reopen(now);
}

void Engine::reopen(Clock::time_point now) {
    // Set before the attempt, so that a failed reopen also waits out the hold-off instead of being
    // retried on every pass.
    watchdog_.last_reopen = now;
    watchdog_.stall_mark.reset();
    // Taken now because load_current resets the position to zero and sets the status anew.
    double p;
    float v;
    bool has_index;
    PlayerStatus s;
    {
        std::lock_guard lock(shared_->mutex);
        p = shared_->state.position_secs;
        v = shared_->state.volume;
        has_index = shared_->state.current_index.has_value();
        s = shared_->state.status;
    }
    // Cleared before opening: clearing it afterwards could wipe out a failure reported by the new
    // stream.
    output_failed_->store(false);
    auto opened = output_.open(preferred_rate_, output_failed_, true);
    if (!opened) {
        log::error("riapertura dell'uscita audio fallita: {}", opened.error());
        return;
    }
    auto fresh_sink = std::make_unique<Sink>((*opened)->format());
    fresh_sink->set_amplitude(v * v);
    fresh_sink->set_gain_settings(sink_->gain_settings());
    stream_->attach(nullptr);
    stream_ = std::move(*opened); // the old stream closes here, before its sink goes
    sink_ = std::move(fresh_sink);
    stream_->attach(sink_.get());
    // The recorded attempt was numbered by the old sink's count, which means nothing for the new
    // sink.
    next_tried_ = {};

    if (s == PlayerStatus::Stopped || !has_index) return;
    {
        std::lock_guard lock(shared_->mutex);
        load_current(*sink_, shared_->state, s == PlayerStatus::Playing);
    }
    // Within the first second the track simply starts over. The retries sleep without the mutex,
    // so readers of the snapshot are not held up.
    if (p > 1.0) {
        for (int attempt = 0; attempt < kReopenSeekAttempts; ++attempt) {
            if (sink_->seek(p)) break;
            std::this_thread::sleep_for(kReopenSeekPause);
        }
        std::lock_guard lock(shared_->mutex);
        shared_->state.position_secs = p;
    }
    emit_state();
}

} // namespace

void run_engine(CommandChannel& channel, App& app, std::shared_ptr<SharedSnapshot> shared,
                AudioOutput& output) {
    Engine(channel, app, std::move(shared), output).run();
}

} // namespace cadenza
