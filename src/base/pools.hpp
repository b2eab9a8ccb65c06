#pragma once
// The three worker pools of the core:
// - async: every asynchronous command, HTTP request and blocking native picker.
//   32 workers, and a thread more (up to 256) whenever a task finds none idle, so
//   commands held by a silent server or an open picker never starve the others;
// - blocking: long work moved off the async pool (the library scan);
// - parallel: one worker per core, for data-parallel work (tag extraction).
// Tasks own their data; nothing here holds a lock while running a task.

#include <cstddef>
#include <functional>
#include <future>
#include <memory>

namespace cadenza {

struct Pools;

struct PoolsDeleter {
    void operator()(Pools* p) const;
};
using PoolsPtr = std::unique_ptr<Pools, PoolsDeleter>;

PoolsPtr make_pools();

void post_async(Pools& pools, std::function<void()> task);
void post_blocking(Pools& pools, std::function<void()> task);

// Runs `fn` on the blocking pool and waits for its result on the calling thread.
template <class F> auto run_blocking(Pools& pools, F fn) -> decltype(fn()) {
    using T = decltype(fn());
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
    auto fut = task->get_future();
    post_blocking(pools, [task] { (*task)(); });
    return fut.get();
}

// Calls fn(i) for every i in [0, n) on the parallel pool and returns when all are
// done. fn must be safe to call from several threads at once.
void parallel_for(Pools& pools, std::size_t n, const std::function<void(std::size_t)>& fn);

std::size_t parallel_workers(const Pools& pools);

} // namespace cadenza
