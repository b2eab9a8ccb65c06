#pragma once
// Waiting in tests for a state the code under test reaches by itself. On an idle
// machine such states come in well under a second; beside a build they can take
// seconds. Tests therefore poll for the state itself, up to a deadline that only
// a hang reaches, never for a count of short sleeps: the deadline guards against
// a hang and asserts nothing about speed.

#include <chrono>
#include <thread>

namespace cadenza::test {

// How long a test waits for something the program does in well under a second
// on an idle machine.
inline constexpr std::chrono::milliseconds kHangGuard{30'000};

// Calls `done` until it answers true, `every` apart, for at most `deadline`;
// answers whether it did. `done` may act as well as look (send the next request
// of a flood, read a snapshot into a variable the test checks afterwards).
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds deadline = kHangGuard,
                std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
    const auto give_up = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(every);
    }
}

} // namespace cadenza::test
