/*
 * Passes commands through a queue guarded by a mutex. One condition variable serves both the
 * receiver waiting for work and the threads waiting for its end, so every change wakes all
 * waiters.
 */
#include "player/channel.hpp"

namespace cadenza {

bool CommandChannel::send(PlayerCommand cmd) {
    {
        std::lock_guard lock(mutex_);
        if (receiver_closed_) return false;
        queue_.push_back(std::move(cmd));
    }
    cv_.notify_all();
    return true;
}

CommandChannel::Recv CommandChannel::receive_until(std::chrono::steady_clock::time_point deadline,
                                                   PlayerCommand& out) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return !queue_.empty() || sender_closed_; });
    // The queue is checked before the flag, so commands sent before close_sender still come out
    // ahead of Closed.
    if (!queue_.empty()) {
        out = std::move(queue_.front());
        queue_.pop_front();
        return Recv::Command;
    }
    return sender_closed_ ? Recv::Closed : Recv::Timeout;
}

void CommandChannel::close_sender() {
    {
        std::lock_guard lock(mutex_);
        sender_closed_ = true;
    }
    cv_.notify_all();
}

void CommandChannel::close_receiver() {
    // Declared outside the locked block so that the dropped commands are destroyed after the mutex
    // is released.
    std::deque<PlayerCommand> dropped;
    {
        std::lock_guard lock(mutex_);
        receiver_closed_ = true;
        dropped.swap(queue_);
    }
    cv_.notify_all();
}

void CommandChannel::wait_receiver_closed() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return receiver_closed_; });
}

} // namespace cadenza
