#include "base/pools.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <latch>
#include <mutex>
#include <thread>

namespace cadenza {

namespace {
constexpr std::size_t kAsyncWorkers = 32;
constexpr std::size_t kAsyncMaxWorkers = 256;
constexpr auto kSpareWorkerIdle = std::chrono::seconds(30);
constexpr std::size_t kBlockingWorkers = 8;

std::size_t core_count() {
    return std::max(1u, std::thread::hardware_concurrency());
}

// The async pool: `keep` workers always, and one more thread whenever a task
// arrives with no idle worker to take it, up to `max`. Commands that wait on the
// outside (a server that does not answer, a picker left open) then hold threads of
// their own instead of the workers local commands need. A spare thread ends after
// a while without work.
class ElasticPool {
  public:
    ElasticPool(std::size_t keep, std::size_t max) : keep_(keep), max_(max) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < keep_; ++i)
            start_thread();
    }

    void post(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
        if (queue_.size() > idle_ && threads_ < max_) start_thread();
        wake_.notify_one();
    }

    // Runs what is queued, then ends every thread.
    void join() {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
        ended_.wait(lock, [&] { return threads_ == 0; });
    }

  private:
    // Called with the mutex held.
    void start_thread() {
        ++threads_;
        std::thread([this] { work(); }).detach();
    }

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            while (queue_.empty() && !stopping_) {
                ++idle_;
                bool woken =
                    wake_.wait_for(lock, kSpareWorkerIdle, [&] { return !queue_.empty() || stopping_; });
                --idle_;
                if (!woken && threads_ > keep_) return finish();
            }
            if (queue_.empty()) return finish(); // stopping with nothing left
            auto task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
        }
    }

    // Called with the mutex held, as the thread's last step.
    void finish() {
        if (--threads_ == 0) ended_.notify_all();
    }

    const std::size_t keep_, max_;
    std::mutex mutex_;
    std::condition_variable wake_, ended_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0, idle_ = 0;
    bool stopping_ = false;
};
} // namespace

struct Pools {
    ElasticPool async{kAsyncWorkers, kAsyncMaxWorkers};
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
    pools.async.post(std::move(task));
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
