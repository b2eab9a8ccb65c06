#pragma once
// The unbounded command channel between the command handlers (any number of
// sending threads) and the audio engine thread (the only receiver). Sending never
// blocks. The channel closes for the receiver when the sending side is dropped, and
// for senders when the receiver has ended.
//
// Locking: one mutex guards the queue and both flags; nobody holds it while doing
// anything but moving a command in or out.

#include "player/types.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace cadenza {

class CommandChannel {
  public:
    enum class Recv { Command, Timeout, Closed };

    // False when the receiver has ended; the command is then dropped.
    bool send(PlayerCommand cmd);
    // Waits until the deadline for one command.
    Recv receive_until(std::chrono::steady_clock::time_point deadline, PlayerCommand& out);

    // The sending side is gone: the receiver sees Closed once the queue is empty.
    void close_sender();
    // The receiver has ended: later sends fail and queued commands are dropped.
    void close_receiver();
    // Waits until the receiver has ended.
    void wait_receiver_closed();

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<PlayerCommand> queue_;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
};

} // namespace cadenza
