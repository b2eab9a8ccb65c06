// The engine's contact with sound: the output rate, loading a queue entry into the
// sink, queueing the entry that follows for a gapless transition, and the
// watchdog's decisions. Runs on the engine thread.

#include "base/log.hpp"
#include "base/paths.hpp"
#include "library/cache.hpp"
#include "player/engine.hpp"

#include <map>

namespace cadenza {

namespace {
constexpr uint32_t kDefaultRate = 44100;
constexpr auto kReopenHoldOff = std::chrono::seconds(5);
constexpr auto kDeviceCheckEvery = std::chrono::seconds(1);
constexpr auto kStallAfter = std::chrono::seconds(3);
constexpr double kStallTolerance = 0.05;

std::string shown_name(const std::optional<std::string>& name) {
    return name ? "\"" + *name + "\"" : std::string("nessuna");
}
} // namespace

// The scan only ever records these rates. Anything else in the cache was written by
// hand or damaged, and asking the output for it (7 Hz, 2^31 Hz) would leave the
// engine without sound for the whole session.
bool is_mp3_rate(uint32_t rate) {
    switch (rate) {
    case 8000:
    case 11025:
    case 12000:
    case 16000:
    case 22050:
    case 24000:
    case 32000:
    case 44100:
    case 48000:
        return true;
    default:
        return false;
    }
}

uint32_t preferred_rate(const std::filesystem::path& scan_cache) {
    auto counts = count_cached_sample_rates(scan_cache);
    uint32_t best = kDefaultRate;
    std::size_t best_count = 0;
    for (auto [rate, count] : counts)
        if (is_mp3_rate(rate) && count > best_count) best = rate, best_count = count;
    return best;
}

uint32_t preferred_rate() {
    auto path = scan_cache_path();
    return path ? preferred_rate(*path) : kDefaultRate;
}

void load_current(Sink& sink, PlayerSnapshot& s, bool autoplay) {
    if (!s.current_index || *s.current_index >= s.queue.size()) return;
    QueueItem item = s.queue[*s.current_index];
    sink.clear();
    auto decoder = open_decoder(item.path);
    if (!decoder) {
        log::error("impossibile riprodurre \"{}\": {}", item.path, decoder.error());
        s.status = PlayerStatus::Stopped;
    } else {
        sink.append(std::move(*decoder));
        if (autoplay) {
            sink.play();
            s.status = PlayerStatus::Playing;
        } else {
            sink.pause();
            s.status = PlayerStatus::Paused;
        }
    }
    s.duration_secs = item.duration_secs;
    s.position_secs = 0.0;
    s.current_track = std::move(item);
}

std::optional<std::size_t> following_index(const PlayerSnapshot& s) {
    const std::size_t n = s.queue.size();
    if (!s.current_index || *s.current_index >= n || n < 2) return std::nullopt;
    return (*s.current_index + 1) % n;
}

namespace {

// The device went on into the queued track: the books follow.
void follow_device(Sink& sink, PlayerSnapshot& s) {
    auto following = following_index(s);
    const std::string* key = sink.next_key();
    if (!following || !key || s.queue[*following].path != *key) {
        // The queue changed in the instant the device went on: what plays is no
        // longer what follows, so the entry that does is loaded as usual.
        sink.adopt_next();
        advance(sink, s);
        return;
    }
    // What advance does, except for the reload: the entry that ended leaves the
    // queue and the one that followed takes over its index (or the first one
    // when it was the last). Play or pause stays as it is.
    const std::size_t i = *s.current_index;
    s.queue.erase(s.queue.begin() + static_cast<std::ptrdiff_t>(i));
    s.current_index = i < s.queue.size() ? i : 0;
    sink.adopt_next();
    QueueItem item = s.queue[*s.current_index];
    s.duration_secs = item.duration_secs;
    s.position_secs = 0.0;
    s.current_track = std::move(item);
}

} // namespace

bool sync_next(Sink& sink, PlayerSnapshot& s, NextAttempt& tried) {
    bool moved = false;
    // Two rounds at most: a withdrawal can lose to the device only once, since the
    // books then follow it and nothing is queued any more.
    for (int round = 0; round < 2; ++round) {
        if (sink.next_reached()) {
            follow_device(sink, s);
            moved = true;
        }
        std::optional<std::size_t> following;
        if (s.status != PlayerStatus::Stopped && sink.len() > 0) following = following_index(s);
        const std::string* wanted = following ? &s.queue[*following].path : nullptr;
        const std::string* queued = sink.next_key();
        if (queued && wanted && *queued == *wanted) break;
        if (!sink.drop_next()) continue;
        if (!wanted || (tried.track == sink.sources_appended() && tried.path == *wanted)) break;
        // A file that cannot be opened is left to load_current, which reports it.
        auto decoder = open_decoder(*wanted);
        if (decoder && sink.queue_next(std::move(*decoder), *wanted))
            tried = {};
        else
            tried = {sink.sources_appended(), *wanted};
        break;
    }
    return moved;
}

bool watchdog_wants_reopen(WatchdogState& wd, Clock::time_point now, bool output_failed,
                           const std::function<std::optional<std::string>()>& read_name, PlayerStatus status,
                           double position_secs, uint64_t track) {
    if (wd.last_reopen && now - *wd.last_reopen < kReopenHoldOff) return false;
    bool wanted = output_failed;

    if (now - wd.last_device_check >= kDeviceCheckEvery) {
        wd.last_device_check = now;
        auto name = read_name();
        if (name != wd.device_name) {
            log::info("uscita audio cambiata: {} -> {}", shown_name(wd.device_name), shown_name(name));
            wd.device_name = std::move(name);
            wanted = true;
        }
    }

    if (status != PlayerStatus::Playing) {
        wd.stall_mark.reset();
        return wanted;
    }
    if (wd.stall_mark && wd.stall_mark->track == track &&
        std::abs(position_secs - wd.stall_mark->position_secs) < kStallTolerance) {
        if (now - wd.stall_mark->since >= kStallAfter) {
            log::warn("posizione ferma a {:.1f}s: uscita audio non risponde", position_secs);
            return true;
        }
        return wanted;
    }
    wd.stall_mark = StallMark{position_secs, now, track};
    return wanted;
}

} // namespace cadenza
