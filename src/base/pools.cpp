#include "base/pools.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>

namespace cadenza {

namespace {
constexpr std::size_t kAsyncWorkers = 32;
constexpr std::size_t kBlockingWorkers = 8;

std::size_t core_count() {
    return std::max(1u, std::thread::hardware_concurrency());
}
} // namespace

struct Pools {
    boost::asio::thread_pool async{kAsyncWorkers};
    boost::asio::thread_pool blocking{kBlockingWorkers};
    std::size_t parallel_count = core_count();
    boost::asio::thread_pool parallel{core_count()};
};

void PoolsDeleter::operator()(Pools* p) const {
    p->async.join();
    p->blocking.join();
    p->parallel.join();
    delete p;
}

PoolsPtr make_pools() {
    return PoolsPtr(new Pools());
}

void post_async(Pools& pools, std::function<void()> task) {
    boost::asio::post(pools.async, std::move(task));
}

void post_blocking(Pools& pools, std::function<void()> task) {
    boost::asio::post(pools.blocking, std::move(task));
}

void parallel_for(Pools& pools, std::size_t n, const std::function<void(std::size_t)>& fn) {
    if (n == 0) return;
    std::size_t workers = std::min(n, pools.parallel_count);
    std::atomic<std::size_t> next{0};
    std::latch done(static_cast<std::ptrdiff_t>(workers));
    for (std::size_t w = 0; w < workers; ++w) {
        boost::asio::post(pools.parallel, [&] {
            for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;)
                fn(i);
            done.count_down();
        });
    }
    done.wait();
}

std::size_t parallel_workers(const Pools& pools) {
    return pools.parallel_count;
}

} // namespace cadenza
