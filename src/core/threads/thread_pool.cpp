#include "thread_pool.h"

#include <sched.h>

#include <chrono>
#include <system_error>

namespace vantrel {

ThreadPool::ThreadPool(int32_t n_threads) : size_(std::max(n_threads, 1)) {}

void ThreadPool::start_workers(int32_t wanted) {
    // Only this thread changes the generation, so a new worker waits for the next change.
    const uint64_t seen = generation_.load(std::memory_order_relaxed);
    try {
        while (static_cast<int32_t>(workers_.size()) < wanted) {
            workers_.emplace_back([this, seen] { work(seen); });
        }
    } catch (const std::system_error&) {
        // Threads that could not start leave a smaller pool; the results do not change.
        size_ = static_cast<int32_t>(workers_.size()) + 1;
    }
}

int32_t usable_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(CPU_COUNT(&set), 1);
    // A mask larger than the default set (over 1,024 CPUs): every CPU is a bound still.
    return static_cast<int32_t>(std::max(std::thread::hardware_concurrency(), 1u));
}

namespace {

// How long an idle worker polls for the next batch before it sleeps: long enough to bridge
// the calling thread's short steps between batches, short enough not to hold a core
// through a long one. A worker asleep wakes too late for the next batch's tasks, which the
// calling thread then runs alone (a histogram learner's node has steps of a few hundred
// microseconds between batches).
constexpr std::chrono::microseconds kSpinTime{1000};
// How long of it the worker polls with the core's pause; after that it gives its core to any
// other runnable thread between polls (the calling thread, when threads outnumber cores).
constexpr std::chrono::microseconds kPauseTime{100};

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_.store(true);
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void ThreadPool::take_tasks() {
    for (;;) {
        const int32_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= n_tasks_ || failed_.load(std::memory_order_relaxed)) return;
        try {
            (*task_)(i);
        } catch (...) {
            std::lock_guard<std::mutex> lock(error_mutex_);
            if (!error_ || i < failed_index_) {
                error_ = std::current_exception();
                failed_index_ = i;
            }
            failed_.store(true, std::memory_order_relaxed);
        }
    }
}

uint64_t ThreadPool::await_batch(uint64_t seen) {
    const auto start = std::chrono::steady_clock::now();
    bool yielding = false;
    for (int32_t spin = 1;; ++spin) {
        const uint64_t generation = generation_.load(std::memory_order_acquire);
        if (generation != seen || stop_.load(std::memory_order_relaxed)) return generation;
        if (spin % 64 == 0) {
            const auto waited = std::chrono::steady_clock::now() - start;
            if (waited > kSpinTime) break;
            yielding = waited > kPauseTime;
        }
        if (yielding) {
            std::this_thread::yield();
        } else {
            pause();
        }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    ++sleepers_;
    wake_.wait(lock, [&] { return stop_.load() || generation_.load() != seen; });
    --sleepers_;
    return generation_.load();
}

void ThreadPool::work(uint64_t seen) {
    for (;;) {
        seen = await_batch(seen);
        if (stop_.load()) return;
        if (seen % 2 == 1) continue;  // being set up: wait for it to open
        inside_.fetch_add(1);
        // Still the batch that was seen: the calling thread cannot be setting up the next.
        if (generation_.load() == seen) take_tasks();
        inside_.fetch_sub(1, std::memory_order_release);
    }
}

void ThreadPool::wait_for_workers() {
    // Polls while the wait is short; then gives the core to the threads it waits for, which
    // matters when there are more threads than cores.
    const auto until = std::chrono::steady_clock::now() + kPauseTime;
    for (int32_t spin = 1; inside_.load() != 0; ++spin) {
        if (spin % 64 == 0 && std::chrono::steady_clock::now() > until) {
            std::this_thread::yield();
        } else {
            pause();
        }
    }
}

void ThreadPool::run(int32_t n_tasks, const std::function<void(int32_t)>& task) {
    if (n_tasks > 1) start_workers(std::min(n_tasks, size_) - 1);
    if (workers_.empty() || n_tasks <= 1) {
        for (int32_t i = 0; i < n_tasks; ++i) task(i);
        return;
    }
    // Only this thread changes the generation. Closing it turns away workers on their way
    // into the previous batch; those already inside are waited out.
    const uint64_t closed = generation_.load(std::memory_order_relaxed) + 1;
    generation_.store(closed);
    wait_for_workers();
    task_ = &task;
    n_tasks_ = n_tasks;
    next_.store(0, std::memory_order_relaxed);
    failed_.store(false, std::memory_order_relaxed);
    error_ = nullptr;
    generation_.store(closed + 1);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sleepers_ > 0) wake_.notify_all();
    }
    take_tasks();
    // Every task has been claimed; the batch ends when the workers running theirs are done.
    // A worker joining later finds nothing to claim.
    wait_for_workers();
    std::exception_ptr error = std::move(error_);
    error_ = nullptr;
    if (error) std::rethrow_exception(error);
}

Chunks::Chunks(int64_t n_items, int64_t grain, int32_t n_threads) : n(n_items) {
    const int64_t by_grain = grain > 0 ? n_items / grain : n_items;
    count = static_cast<int32_t>(std::clamp<int64_t>(by_grain, 1, std::max(n_threads, 1)));
}

}  // namespace vantrel
