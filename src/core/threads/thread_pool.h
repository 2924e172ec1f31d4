// Worker threads owned by one call (a fit or a prediction). The call hands them batches of
// independent tasks and waits for each batch to finish; pools share nothing, so concurrent
// calls never compete for one set of threads. Work is only ever split where the result does
// not depend on how it is split, so every thread count gives the same bits. Workers start
// when a batch first has tasks for them, so a call whose work is small starts none.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vantrel {

class ThreadPool {
public:
    // Up to n_threads - 1 workers, started as batches need them; the calling thread is the
    // last one. One thread (or fewer) never starts any, and every batch runs inline.
    explicit ThreadPool(int32_t n_threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The threads a batch may use, the calling one included (not those started so far).
    int32_t size() const { return size_; }

    // Whether this is the thread that made the pool: only it may run caller code (polls).
    bool on_calling_thread() const { return std::this_thread::get_id() == owner_; }

    // Runs task(i) for every i in [0, n_tasks) on the workers and the calling thread and
    // returns when all have finished; at most n_tasks threads take part. When tasks throw, the
    // rest of the batch is skipped and the exception of the lowest failing index that ran is
    // rethrown here.
    void run(int32_t n_tasks, const std::function<void(int32_t)>& task);

private:
    // Starts workers until there are `wanted`; if the system refuses one, the pool keeps the
    // threads it has.
    void start_workers(int32_t wanted);
    void work(uint64_t seen);
    // Claims and runs tasks of the current batch until none is left.
    void take_tasks();
    // Spins, then sleeps, until the generation differs from seen (or the pool stops).
    uint64_t await_batch(uint64_t seen);
    // Returns once no worker is inside a batch.
    void wait_for_workers();

    std::thread::id owner_ = std::this_thread::get_id();
    int32_t size_;
    std::vector<std::thread> workers_;

    // An even generation is a batch open to the workers; the calling thread makes it odd
    // while it sets up the next one. A worker counts itself in `inside_` and then checks
    // that the generation it saw still stands, so setup never overlaps a worker.
    // Each on a cache line of its own: the workers poll the generation while those inside a
    // batch count themselves in and out and claim tasks.
    alignas(64) std::atomic<uint64_t> generation_{0};
    alignas(64) std::atomic<int32_t> inside_{0};
    std::atomic<bool> stop_{false};

    // Workers that found no batch for a while sleep here instead of spinning.
    std::mutex mutex_;
    std::condition_variable wake_;
    int32_t sleepers_ = 0;

    // The current batch; written only while the generation is odd and no worker is inside.
    const std::function<void(int32_t)>* task_ = nullptr;
    int32_t n_tasks_ = 0;
    alignas(64) std::atomic<int32_t> next_{0};
    std::atomic<bool> failed_{false};
    std::mutex error_mutex_;
    int32_t failed_index_ = 0;
    std::exception_ptr error_;
};

// The CPUs this process may run on (its affinity mask), at least 1.
int32_t usable_cpus();

// Contiguous chunks of [0, n): as many as the pool has threads, but none below `grain` items
// (at least one chunk). Which chunk holds which items depends on the thread count, so code
// that keeps per-chunk results must combine them in a way that does not.
struct Chunks {
    Chunks(int64_t n, int64_t grain, int32_t n_threads);
    int64_t begin(int32_t c) const { return n * c / count; }
    int64_t end(int32_t c) const { return n * (c + 1) / count; }

    int64_t n;
    int32_t count;
};

// Tasks of a pass over many items: several a thread, claimed as threads come free, so that a
// thread held up (another process on its core, a core slowed by its neighbours) leaves most
// of its share to the others. For passes whose per-chunk results are small to combine.
inline int32_t pass_tasks(const ThreadPool& pool) {
    return pool.size() > 1 ? 4 * pool.size() : 1;
}

// body(begin, end) over the chunks of [0, n), pass_tasks of them at most, in parallel; a
// single chunk runs inline.
template <class Body>
void parallel_for(ThreadPool& pool, int64_t n, int64_t grain, Body&& body) {
    const Chunks chunks(n, grain, pass_tasks(pool));
    if (chunks.count == 1) {
        body(int64_t(0), n);
        return;
    }
    pool.run(chunks.count, [&](int32_t c) { body(chunks.begin(c), chunks.end(c)); });
}

}  // namespace vantrel
