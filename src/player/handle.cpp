/*
 * Starts the audio engine on a detached thread and gives callers a handle to it. Commands go in
 * through the channel, state comes back as a copy taken under a mutex, and a one-shot latch stands
 * in for joining the thread.
 */
#include "player/handle.hpp"

#include "player/engine.hpp"

#include <pthread.h>
#include <system_error>
#include <thread>

namespace cadenza {

PlayerHandle::~PlayerHandle() {
    // Without a channel no engine thread is running, and waiting on the latch would never end.
    if (!channel) return;
    channel->close_sender();
    if (finished) finished->wait();
}

void PlayerHandle::stop_commands() const {
    channel->close_sender();
    channel->wait_receiver_closed();
}

Status PlayerHandle::send(PlayerCommand cmd) const {
    if (!channel->send(std::move(cmd))) return fail_message("motore audio non raggiungibile");
    return {};
}

PlayerSnapshot PlayerHandle::snapshot() const {
    std::lock_guard lock(shared->mutex);
    return shared->state;
}

Result<std::shared_ptr<PlayerHandle>> spawn_player(App& app, std::unique_ptr<AudioOutput> output) {
    auto handle = std::make_shared<PlayerHandle>();
    handle->channel = std::make_shared<CommandChannel>();
    handle->shared = std::make_shared<SharedSnapshot>();
    handle->finished = std::make_shared<std::latch>(1);
    try {
        // The thread holds app by reference, so app must outlive it.
        std::thread t([&app, channel = handle->channel, shared = handle->shared, finished = handle->finished,
                       output = std::shared_ptr<AudioOutput>(std::move(output))]() mutable {
            run_engine(*channel, app, shared, *output);
            channel->close_receiver();
            // Released before the latch opens, so a destructor waiting there returns only once the
            // output is gone.
            output.reset();
            finished->count_down();
        });
        pthread_setname_np(t.native_handle(), "cadenza-audio");
        t.detach();
    } catch (const std::system_error&) {
        handle->channel.reset();
        return fail_message("impossibile avviare il thread audio");
    }
    return handle;
}

} // namespace cadenza
