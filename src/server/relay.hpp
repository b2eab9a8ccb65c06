#pragma once
// Remote control between the devices of one account: who is there, what each
// is playing, the commands waiting for each, and which device is the output.
// Heartbeats that may wait are held (up to 30 s) and answered as soon as a
// command for that device arrives or the account's output changes (another
// device chosen, or the output reporting a new state). Listens are noticed from
// the states the devices report.
//
// Threads: calls come from the request workers; one mutex guards all of it.
// Held heartbeats wait on timers of the I/O context and are answered through
// their `HeldAnswer`, from whichever thread wakes them, never under the mutex.

#include "server/refusal.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cadenza::server {

// A command's value, as JSON text, is refused (413) beyond this.
inline constexpr std::size_t kMaxCommandValue = 16 * 1024;
// The commands queued for one account's devices, all together, are refused (429)
// beyond this many bytes.
inline constexpr std::size_t kMaxQueuedBytesPerAccount = std::size_t(1) << 20;

// A track heard on a device: long enough to count as a listen.
struct Listen {
    int64_t user_id = 0;
    std::string track_id;
    std::string item; // the reported state's track fields, as JSON
};

struct RelayTimes {
    std::chrono::milliseconds hold{30'000};
    std::chrono::milliseconds offline_after{15'000};
    // A device silent this long is forgotten, with its queued commands.
    std::chrono::milliseconds forget_after{std::chrono::hours(24)};
};

struct Relay;
using RelayPtr = std::shared_ptr<Relay>;
RelayPtr make_relay(boost::asio::io_context& io, RelayTimes times = {});

// How a heartbeat is answered, now or later, once: `answer` with a status and a
// JSON body; `on_gone` registers what to do when the device goes away before
// the answer.
struct HeldAnswer {
    std::function<void(unsigned status, std::string body)> answer;
    std::function<void(std::function<void()> gone)> on_gone;
};

struct Heartbeat {
    std::string device_id;
    std::string name;
    std::string platform;
    std::string state; // JSON text, "null" when none
    bool wait = false;
};

// Records the heartbeat and answers it now or later with `commands`,
// `outputDeviceId` and `outputState`. Answers the listens it completed.
std::vector<Listen> heartbeat(Relay& relay, int64_t user_id, Heartbeat beat, HeldAnswer reply);

// The account's devices as the JSON array the clients read.
std::string devices_json(Relay& relay, int64_t user_id);

// Queues a command for one of the account's devices: 429 when the device has
// too many commands waiting or the account too many bytes of them.
Answer<void> queue_command(Relay& relay, int64_t user_id, const std::string& device_id,
                           const std::string& action, const std::string& value_json);

// Makes the device the output: it receives "take_over" with the previous
// output's playback, and the previous output "pause".
Answer<void> set_output(Relay& relay, int64_t user_id, const std::string& device_id);

// The device leaves: offline at once, its held heartbeat answered.
void bye(Relay& relay, int64_t user_id, const std::string& device_id);

// Answers every held heartbeat (no commands): the server is stopping.
void release_all(Relay& relay);

} // namespace cadenza::server
