/*
 * Keeps, per account, the devices that report in, and passes commands, the chosen output and its
 * state between them in the answers to their heartbeats. A heartbeat updates its device, may
 * complete a listen, and is then answered at once or parked with a timer. Commands, a new output
 * or output state, a departure, the timer or a shutdown take parked heartbeats out through
 * release, which builds the answers under the mutex; send delivers them once it is dropped. Device
 * pointers hold only under the lock, as the vector can shift, so delayed handlers search again by
 * id and serial.
 */
#include "server/relay.hpp"

#include "base/json.hpp"
#include "server/data/limits.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace cadenza::server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Per account. A newcomer beyond it takes the place of the device silent longest that has no held
// heartbeat, or gets a 429 when all 64 have one.
constexpr std::size_t kMaxDevices = 64;
// Per device: the 101st waiting command is refused. Only queue_command checks it; take_over and
// pause are queued regardless.
constexpr std::size_t kMaxQueued = 100;
constexpr double kListenSeconds = 30.0;

// A parked heartbeat. It keeps the timer alive, since destroying the timer would cancel the wait.
struct Held {
    std::shared_ptr<HeldAnswer> reply;
    std::shared_ptr<asio::steady_timer> timer;
    // Tells this heartbeat from a later one of the same device, so that a late timer or disconnect
    // for the old one leaves the new one alone.
    uint64_t serial = 0;
};

// What the device last reported playing, for noticing listens.
struct Playing {
    std::string track;
    // Seconds, as of the moment in received; while playing is true the real position has moved on
    // by the time since.
    double position = 0;
    // Zero when unknown: the estimate is then not capped and the listen threshold is the plain 30
    // s.
    double duration = 0;
    bool playing = false;
    // Set when this start of the track has given its listen; a new track or a restart clears it.
    bool counted = false;
    Clock::time_point received;
    std::string item;
};

struct Device {
    std::string id;
    std::string name;
    std::string platform;
    // JSON text that is spliced unquoted into answers, so it has to be a complete JSON value even
    // before the first report.
    std::string state = "null";
    Clock::time_point last_seen;
    // Set by bye and cleared by the next heartbeat; it makes the device offline however recently
    // it was seen.
    bool gone = false;
    // Complete JSON objects in order of arrival. Empty while a heartbeat is held: holding requires
    // an empty queue, and whoever pushes a command releases the device under the same lock.
    std::deque<std::string> commands;
    std::optional<Held> held;
    Playing now;
};

struct AccountDevices {
    std::vector<Device> devices;
    // Empty until an output is first chosen. It stays when that device goes offline or is
    // forgotten, so the device is the output again on its return; live_output decides whether the
    // others see it.
    std::string output;
    std::size_t queued_bytes = 0; // of every device's commands
};

// An answer to send once the lock is released.
struct Pending {
    Held held;
    std::string reply;
};

} // namespace

struct Relay {
    // Held by reference for the timers, so the context has to outlive the relay.
    asio::io_context& io;
    RelayTimes times;
    std::mutex lock;
    std::unordered_map<int64_t, AccountDevices> accounts;
    // One counter for all accounts, advanced under the mutex, so no two held heartbeats share a
    // serial.
    uint64_t next_serial = 1;
    bool stopping = false;

    Relay(asio::io_context& i, RelayTimes t) : io(i), times(t) {}
};

namespace {

// Null when the account has no such device. The pointer is good until a device is added or erased.
Device* find_device(AccountDevices& acc, std::string_view id) {
    for (auto& d : acc.devices)
        if (d.id == id) return &d;
    return nullptr;
}

// A held heartbeat counts as presence by itself, because a hold of 30 s outlasts the 15 s of
// offline_after. Without one, a device last seen 14 s ago is online and one seen 15 s ago is not.
bool is_online(const Relay& relay, const Device& d, Clock::time_point now) {
    return !d.gone && (d.held || now - d.last_seen < relay.times.offline_after);
}

// Null both when no output was chosen and when the chosen one is offline or forgotten.
const Device* live_output(const Relay& relay, AccountDevices& acc, Clock::time_point now) {
    if (acc.output.empty()) return nullptr;
    const auto* d = find_device(acc, acc.output);
    return d && is_online(relay, *d, now) ? d : nullptr;
}

// Queues change through this and drop_commands, which keep queued_bytes in step with them; the
// caller checks the limits first.
void push_command(AccountDevices& acc, Device& d, std::string command) {
    acc.queued_bytes += command.size();
    d.commands.push_back(std::move(command));
}

// The subtraction is clamped because the counter is unsigned: going below zero would wrap to a
// huge number and refuse every later command.
void drop_commands(AccountDevices& acc, Device& d) {
    for (const auto& c : d.commands)
        acc.queued_bytes -= std::min(acc.queued_bytes, c.size());
    d.commands.clear();
}

// Forgets the devices silent for `forget_after`, with their queued commands, so
// that neither lives on for a device that never comes back.
void forget_silent(const Relay& relay, AccountDevices& acc, Clock::time_point now) {
    std::erase_if(acc.devices, [&](Device& d) {
        if (d.held || now - d.last_seen < relay.times.forget_after) return false;
        // The bytes have to be given back before the device and its queue are erased.
        drop_commands(acc, d);
        return true;
    });
}

// The device a command or an output choice names: known and online.
Answer<Device*> reachable(const Relay& relay, AccountDevices& acc, std::string_view id,
                          Clock::time_point now) {
    auto* d = find_device(acc, id);
    if (!d) return refuse(404, "dispositivo sconosciuto");
    if (!is_online(relay, *d, now)) return refuse(409, "il dispositivo non è raggiungibile");
    return d;
}

// The answer for `d`, handing out its queued commands.
std::string answer_for(const Relay& relay, AccountDevices& acc, Device& d, Clock::time_point now) {
    std::string out = "{\"commands\":[";
    for (std::size_t i = 0; i < d.commands.size(); ++i) {
        if (i) out += ',';
        out += d.commands[i];
    }
    // Each command is handed out once: the queue is emptied and its bytes are returned to the
    // account's allowance.
    drop_commands(acc, d);
    out += "],\"outputDeviceId\":";
    const auto* output = live_output(relay, acc, now);
    if (output) {
        // The id is client text and needs JSON quoting; the state below is JSON already and goes
        // in as it is.
        JsonOut id;
        id.value(output->id);
        out += id.view();
        out += ",\"outputState\":";
        out += output->state;
    } else {
        out += "null,\"outputState\":null";
    }
    out += '}';
    return out;
}

// Takes the device's held heartbeat out, with its answer, to be sent after the
// lock is released.
void release(const Relay& relay, AccountDevices& acc, Device& d, Clock::time_point now,
             std::vector<Pending>& out) {
    // Several events can race to answer one heartbeat. Taking it out under the mutex lets the
    // first one win; the rest find nothing held.
    if (!d.held) return;
    // The optional still counts as set after the move, so a device that is itself the output is
    // seen as online while its answer is built. The reset has to come after.
    Pending p{std::move(*d.held), answer_for(relay, acc, d, now)};
    d.held.reset();
    out.push_back(std::move(p));
}

// Call without the mutex. Cancelling the timer makes its handler run with an error, on which it
// does nothing.
void send(std::vector<Pending>& pending) {
    for (auto& p : pending) {
        p.held.timer->cancel();
        p.held.reply->answer(200, std::move(p.reply));
    }
}

// The fallback also covers a member of the wrong type, not just a missing one.
double number_or(const JsonValue& obj, std::string_view key, double fallback) {
    const auto* v = find_member(obj, key);
    return v && v->IsNumber() ? v->GetDouble() : fallback;
}

// A 200 s track needs 30 s, a 40 s one needs 20 s, and one of unknown length 30 s.
double listen_threshold(double duration) {
    return duration > 0 ? std::min(kListenSeconds, duration / 2) : kListenSeconds;
}

// Follows what the device reports playing and answers a listen when the track
// has played past 30 s or half its length, once per start of it.
void follow_playback(Device& d, int64_t user_id, const std::string& state, Clock::time_point now,
                     std::vector<Listen>& listens) {
    auto& p = d.now;
    // What played since the last report counts too.
    if (!p.track.empty() && p.playing && !p.counted) {
        // Done before the new state is read, since that may already name another track. A track
        // reported at 20 s and playing, followed by a report 12 s later, is taken to have reached
        // 32 s and counts.
        const double elapsed = std::chrono::duration<double>(now - p.received).count();
        double estimate = p.position + elapsed;
        // Playback cannot have passed the end of the track, however late this report is.
        if (p.duration > 0) estimate = std::min(estimate, p.duration);
        if (estimate >= listen_threshold(p.duration)) {
            p.counted = true;
            listens.push_back(Listen{user_id, p.track, p.item});
        }
    }
    auto doc = parse_json(state, JsonLimits{32, 4096});
    if (!doc || !doc->IsObject()) {
        p = Playing{};
        return;
    }
    const auto* track = find_member(*doc, "trackId");
    if (!track || !track->IsString() || track->GetStringLength() == 0) {
        p = Playing{};
        return;
    }
    std::string id(as_view(*track));
    // Cut before the comparison below, because p.track holds the cut form; a longer id would
    // otherwise look like a new track at each report.
    cut_utf8(id, kMaxStoredText);
    const double position = std::max(0.0, number_or(*doc, "position", 0));
    const double duration = std::max(0.0, number_or(*doc, "duration", 0));
    const auto* playing = find_member(*doc, "isPlaying");
    // The same track played again gives another listen, but seeking back does not. From 180 s to 3
    // s is a restart; from 180 s to 60 s is not, nor is from 12 s to 5 s.
    const bool restarted = id == p.track && position + 10 < p.position && position < 15;
    if (id != p.track || restarted) {
        p = Playing{};
        p.track = id;
        JsonOut item;
        // Written once per start of the track; later reports update the position and duration but
        // not this text.
        item.begin_object().member("trackId", id);
        for (const char* key : {"title", "artist", "cover"}) {
            const auto* v = find_member(*doc, key);
            item.key(key);
            if (v && v->IsString()) {
                std::string text(as_view(*v));
                cut_utf8(text, kMaxStoredText);
                item.value(text);
            } else {
                item.null();
            }
        }
        item.member("durationSecs", duration).end_object();
        p.item = item.take();
    }
    p.position = position;
    p.duration = duration;
    p.playing = playing && playing->IsBool() && playing->GetBool();
    p.received = now;
    // A first report may already be past the threshold, as when a track is picked up at 35 s;
    // there is no earlier report to estimate from.
    if (!p.counted && position >= listen_threshold(duration)) {
        p.counted = true;
        listens.push_back(Listen{user_id, p.track, p.item});
    }
}

// The previous output's playback as the new output's "take_over" value, with its
// position carried forward to now; nothing without a queue.
std::optional<std::string> take_over_value(const Device& previous, Clock::time_point now) {
    auto doc = parse_json(previous.state, JsonLimits{32, 1 << 16});
    if (!doc || !doc->IsObject()) return std::nullopt;
    const auto* queue = find_member(*doc, "queue");
    if (!queue || !queue->IsArray() || queue->Empty()) return std::nullopt;
    const auto* playing = find_member(*doc, "isPlaying");
    const bool is_playing = playing && playing->IsBool() && playing->GetBool();
    double position = std::max(0.0, number_or(*doc, "position", 0));
    const double duration = number_or(*doc, "duration", 0);
    // With a report of 50 s received 8 s ago, a playing track is handed over at 58 s and a paused
    // one at 50 s; a duration of 55 s would cap the first at 55 s.
    if (is_playing) position += std::chrono::duration<double>(now - previous.now.received).count();
    if (duration > 0) position = std::min(position, duration);
    JsonOut out;
    out.begin_object().member("action", "take_over").key("value").begin_object();
    out.key("queue").value(*queue);
    const auto* index = find_member(*doc, "index");
    out.key("index");
    if (index && index->IsNumber())
        out.value(*index);
    else
        out.value(0);
    out.member("position", position).member("isPlaying", is_playing).end_object().end_object();
    return out.take();
}

// The device whose playback a new output takes: the current output; while none
// has been chosen every device plays on its own, and the one playing a queue (else
// the one that reported a queue last) hands it over.
Device* playback_source(const Relay& relay, AccountDevices& acc, const Device& target,
                        Clock::time_point now) {
    // A chosen output hands over even while offline, and its pause then waits in its queue. Null
    // if it has been forgotten.
    if (!acc.output.empty()) return find_device(acc, acc.output);
    Device* best = nullptr;
    for (auto& d : acc.devices) {
        if (&d == &target || !is_online(relay, d, now) || !take_over_value(d, now)) continue;
        // Playing outranks recency: a device playing and seen 10 s ago beats a paused one seen 1 s
        // ago. Recency decides between equals.
        const bool better = !best || (d.now.playing && !best->now.playing) ||
                            (d.now.playing == best->now.playing && d.last_seen > best->last_seen);
        if (better) best = &d;
    }
    return best;
}

} // namespace

RelayPtr make_relay(asio::io_context& io, RelayTimes times) {
    return std::make_shared<Relay>(io, times);
}

std::vector<Listen> heartbeat(Relay& relay, int64_t user_id, Heartbeat beat, HeldAnswer answer) {
    // Shared because the reply may be stored in the device and is also used here for an immediate
    // answer.
    auto reply = std::make_shared<HeldAnswer>(std::move(answer));
    std::vector<Listen> listens;
    std::vector<Pending> pending;
    std::optional<std::string> now_answer;
    {
        std::lock_guard g(relay.lock);
        const auto now = Clock::now();
        auto& acc = relay.accounts[user_id];
        // Has to precede the lookup, since erasing shifts the devices that pointers refer to.
        forget_silent(relay, acc, now);
        auto* d = find_device(acc, beat.device_id);
        if (!d) {
            if (acc.devices.size() >= kMaxDevices) {
                // Forget the device silent for longest to make room.
                auto oldest = std::min_element(acc.devices.begin(), acc.devices.end(), [](auto& a, auto& b) {
                    // Devices without a held heartbeat sort before those with one, and by age
                    // among themselves. If the minimum is held, then all are.
                    return !a.held && (b.held || a.last_seen < b.last_seen);
                });
                if (oldest->held) {
                    reply->answer(429, R"({"error":"troppi dispositivi collegati"})");
                    return listens;
                }
                drop_commands(acc, *oldest);
                acc.devices.erase(oldest);
            }
            acc.devices.push_back(Device{});
            d = &acc.devices.back();
            d->id = beat.device_id;
        }
        d->name = std::move(beat.name);
        d->platform = std::move(beat.platform);
        // Compared as text before the new state is moved in, so a changed position alone counts as
        // a change. A new device starts at "null", and reporting no state changes nothing.
        const bool state_changed = d->state != beat.state;
        d->state = std::move(beat.state);
        d->last_seen = now;
        d->gone = false;
        follow_playback(*d, user_id, d->state, now, listens);

        // A newer heartbeat replaces a held one of the same device.
        release(relay, acc, *d, now, pending);
        if (state_changed && acc.output == d->id) {
            // The mirrors learn the output's new state at once.
            for (auto& other : acc.devices)
                if (&other != d) release(relay, acc, other, now, pending);
        }
        // Waiting commands make an immediate answer due, and so does a shutdown, after which
        // nothing would release a new hold early.
        if (beat.wait && d->commands.empty() && !relay.stopping) {
            const auto serial = relay.next_serial++;
            auto timer = std::make_shared<asio::steady_timer>(relay.io, relay.times.hold);
            d->held = Held{reply, timer, serial};
            auto* relay_ptr = &relay;
            // The handlers carry the id, not the Device pointer, because the vector may have moved
            // by the time they run. The relay itself is a plain pointer and has to outlive them.
            const std::string device_id = d->id;
            timer->async_wait([relay_ptr, user_id, device_id, serial](const boost::system::error_code& ec) {
                // Cancelled: whoever did so has already taken the heartbeat out.
                if (ec) return;
                std::vector<Pending> out;
                {
                    std::lock_guard lg(relay_ptr->lock);
                    auto& a = relay_ptr->accounts[user_id];
                    auto* dev = find_device(a, device_id);
                    // A timer that had expired just before its cancellation still arrives without
                    // an error, perhaps when a newer heartbeat is parked; the serial tells them
                    // apart.
                    if (!dev || !dev->held || dev->held->serial != serial) return;
                    release(*relay_ptr, a, *dev, Clock::now(), out);
                }
                send(out);
            });
            // Registered under the mutex that the callback itself locks, so on_gone must not run
            // it within this call.
            reply->on_gone([relay_ptr, user_id, device_id, serial] {
                std::shared_ptr<asio::steady_timer> stale;
                {
                    std::lock_guard lg(relay_ptr->lock);
                    auto& a = relay_ptr->accounts[user_id];
                    auto* dev = find_device(a, device_id);
                    if (!dev || !dev->held || dev->held->serial != serial) return;
                    // This copy keeps the timer alive past the reset, so it can be cancelled after
                    // the lock is released.
                    stale = dev->held->timer;
                    dev->held.reset();
                    // Silent from now on: offline once the usual silence has passed.
                    dev->last_seen = Clock::now();
                }
                stale->cancel();
            });
        } else {
            now_answer = answer_for(relay, acc, *d, now);
        }
    }
    send(pending);
    if (now_answer) {
        reply->answer(200, std::move(*now_answer));
    }
    return listens;
}

// Offline devices are listed too, until they are forgotten.
std::string devices_json(Relay& relay, int64_t user_id) {
    std::lock_guard g(relay.lock);
    const auto now = Clock::now();
    auto& acc = relay.accounts[user_id];
    std::string out = "[";
    bool first = true;
    for (const auto& d : acc.devices) {
        if (!first) out += ',';
        first = false;
        JsonOut o;
        o.begin_object().member("id", d.id).member("name", d.name).member("platform", d.platform);
        o.member("online", is_online(relay, d, now))
            .member("isOutput", !acc.output.empty() && acc.output == d.id);
        // Inserted without escaping, so the caller of heartbeat has to supply valid JSON.
        o.key("state").raw(d.state).end_object();
        out += o.view();
    }
    out += ']';
    return out;
}

Answer<void> queue_command(Relay& relay, int64_t user_id, const std::string& device_id,
                           const std::string& action, const std::string& value_json) {
    std::vector<Pending> pending;
    {
        std::lock_guard g(relay.lock);
        const auto now = Clock::now();
        auto& acc = relay.accounts[user_id];
        forget_silent(relay, acc, now);
        auto reached = reachable(relay, acc, device_id, now);
        if (!reached) return std::unexpected(reached.error());
        Device* d = *reached;
        if (d->commands.size() >= kMaxQueued)
            return refuse(429, "troppi comandi in attesa per il dispositivo");
        JsonOut cmd;
        cmd.begin_object().member("action", action).key("value").raw(value_json).end_object();
        // Measures the whole command object, not just its value, as queued_bytes does.
        if (acc.queued_bytes + cmd.view().size() > kMaxQueuedBytesPerAccount)
            return refuse(429, "troppi comandi in attesa per i dispositivi dell'account");
        push_command(acc, *d, cmd.take());
        // A held heartbeat carries the command off now; otherwise it waits for the device's next
        // one.
        release(relay, acc, *d, now, pending);
    }
    send(pending);
    return {};
}

Answer<void> set_output(Relay& relay, int64_t user_id, const std::string& device_id) {
    std::vector<Pending> pending;
    {
        std::lock_guard g(relay.lock);
        const auto now = Clock::now();
        auto& acc = relay.accounts[user_id];
        forget_silent(relay, acc, now);
        auto reached = reachable(relay, acc, device_id, now);
        if (!reached) return std::unexpected(reached.error());
        Device* target = *reached;
        // Choosing the current output again changes nothing. Going on would make the device its
        // own source and send it a pause.
        if (acc.output == device_id) return {};
        if (auto* previous = playback_source(relay, acc, *target, now)) {
            if (auto value = take_over_value(*previous, now)) push_command(acc, *target, std::move(*value));
            push_command(acc, *previous, R"({"action":"pause","value":null})");
        }
        // Set after the source is found, which depends on the old output, and before the releases,
        // whose answers name the new one.
        acc.output = device_id;
        for (auto& d : acc.devices)
            release(relay, acc, d, now, pending);
    }
    send(pending);
    return {};
}

void bye(Relay& relay, int64_t user_id, const std::string& device_id) {
    std::vector<Pending> pending;
    {
        std::lock_guard g(relay.lock);
        const auto now = Clock::now();
        auto& acc = relay.accounts[user_id];
        auto* d = find_device(acc, device_id);
        if (!d) return;
        d->gone = true;
        // Stops the time until a return from being taken for playing time.
        d->now = Playing{};
        release(relay, acc, *d, now, pending);
        // The output is now offline, so the other devices are told at once, with null for its id
        // and state.
        if (acc.output == device_id)
            for (auto& other : acc.devices)
                release(relay, acc, other, now, pending);
    }
    send(pending);
}

void release_all(Relay& relay) {
    std::vector<Pending> pending;
    {
        std::lock_guard g(relay.lock);
        // Set under the same lock as the sweep, so a heartbeat is either parked before it and
        // released here, or comes later and is not parked.
        relay.stopping = true;
        const auto now = Clock::now();
        for (auto& [_, acc] : relay.accounts) {
            for (auto& d : acc.devices) {
                if (!d.held) continue;
                // Commands stay queued: the device asks again after the restart.
                auto kept = std::move(d.commands);
                const auto kept_bytes = acc.queued_bytes;
                d.commands.clear();
                release(relay, acc, d, now, pending);
                d.commands = std::move(kept);
                acc.queued_bytes = kept_bytes;
            }
        }
    }
    send(pending);
}

} // namespace cadenza::server
