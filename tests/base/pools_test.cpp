#include "base/pools.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace cadenza {
namespace {

// Tasks that wait on the outside (a silent server, an open picker) hold their
// threads; work posted after them still runs, on threads of its own.
TEST(AsyncPool, WaitingTasksDoNotStarveLaterOnes) {
    constexpr int kHeld = 100; // far more than the pool's standing workers
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> started{0};
    std::promise<void> ran;
    auto pools = make_pools();
    // Declared after the pools: opens the gate before they are joined, whatever
    // the test's outcome.
    struct Opener {
        std::promise<void>& p;
        ~Opener() { p.set_value(); }
    } opener{release};
    for (int i = 0; i < kHeld; ++i)
        post_async(*pools, [&, gate] {
            ++started;
            gate.wait();
        });

    // Every held task is running (none waits in the queue)...
    test::wait_until([&] { return started == kHeld; });
    ASSERT_EQ(started, kHeld);
    // ...and one more task still runs.
    post_async(*pools, [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(test::kHangGuard), std::future_status::ready);
}

} // namespace
} // namespace cadenza
