#include "thread_pool.h"

#include <system_error>

namespace vantrel {

ThreadPool::ThreadPool(int32_t n_threads) {
    const int32_t workers = std::max(n_threads, 1) - 1;
    workers_.reserve(workers);
    try {
        for (int32_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
        // Threads that could not start leave a smaller pool; the results do not change.
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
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
            std::lock_guard<std::mutex> lock(mutex_);
            if (!error_ || i < failed_index_) {
                error_ = std::current_exception();
                failed_index_ = i;
            }
            failed_.store(true, std::memory_order_relaxed);
        }
    }
}

void ThreadPool::work() {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        ++inside_;
        lock.unlock();
        take_tasks();
        lock.lock();
        if (--inside_ == 0) done_.notify_one();
    }
}

void ThreadPool::run(int32_t n_tasks, const std::function<void(int32_t)>& task) {
    if (workers_.empty() || n_tasks <= 1) {
        for (int32_t i = 0; i < n_tasks; ++i) task(i);
        return;
    }
    {
        // A worker that woke after the previous batch ended may still be on its way out.
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return inside_ == 0; });
        task_ = &task;
        n_tasks_ = n_tasks;
        next_.store(0, std::memory_order_relaxed);
        failed_.store(false, std::memory_order_relaxed);
        error_ = nullptr;
        ++generation_;
    }
    wake_.notify_all();
    take_tasks();
    std::exception_ptr error;
    {
        // Every task has been claimed once the calling thread runs out of them; the batch
        // ends when the workers that joined it have left, so none can claim from the next.
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return inside_ == 0; });
        task_ = nullptr;
        error = error_;
        error_ = nullptr;
    }
    if (error) std::rethrow_exception(error);
}

Chunks::Chunks(int64_t n_items, int64_t grain, int32_t n_threads) : n(n_items) {
    const int64_t by_grain = grain > 0 ? n_items / grain : n_items;
    count = static_cast<int32_t>(std::clamp<int64_t>(by_grain, 1, std::max(n_threads, 1)));
}

}  // namespace vantrel
