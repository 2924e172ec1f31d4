#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/threads/thread_pool.h"

namespace vantrel {
namespace {

// Threads of this process now.
std::ptrdiff_t live_threads() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return std::distance(begin(tasks), end(tasks));
}

TEST(ThreadPool, RunsEveryTaskOnceInEveryBatch) {
    for (const int32_t threads : {1, 2, 3, 8}) {
        ThreadPool pool(threads);
        EXPECT_EQ(pool.size(), threads);
        // Many small batches: a worker late for one must never run tasks of the next.
        for (int32_t batch = 0; batch < 300; ++batch) {
            const int32_t n = batch % 17;
            std::vector<std::atomic<int32_t>> runs(n);
            pool.run(n, [&](int32_t i) { runs[i].fetch_add(batch + 1); });
            for (int32_t i = 0; i < n; ++i) ASSERT_EQ(runs[i].load(), batch + 1) << threads;
        }
    }
}

TEST(ThreadPool, StartsNoMoreThreadsThanABatchHasTasks) {
    const std::ptrdiff_t before = live_threads();
    ThreadPool pool(std::numeric_limits<int32_t>::max());
    EXPECT_EQ(live_threads(), before);  // none before there is work
    for (const int32_t n_tasks : {0, 1}) {
        pool.run(n_tasks, [](int32_t) {});
        EXPECT_EQ(live_threads(), before) << n_tasks;
    }
    for (const int32_t n_tasks : {3, 2, 5}) {
        std::vector<std::atomic<int32_t>> runs(n_tasks);
        pool.run(n_tasks, [&](int32_t i) { runs[i].fetch_add(1); });
        for (int32_t i = 0; i < n_tasks; ++i) ASSERT_EQ(runs[i].load(), 1);
        EXPECT_LE(live_threads(), before + 4) << n_tasks;  // the most any batch had use for
    }
    EXPECT_EQ(live_threads(), before + 4);
}

TEST(ThreadPool, UsableCpusFollowTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    EXPECT_EQ(usable_cpus(), CPU_COUNT(&all));
    int cpu = 0;
    while (!CPU_ISSET(cpu, &all)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    EXPECT_EQ(usable_cpus(), 1);
    ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
}

TEST(ThreadPool, RethrowsTheLowestFailingTaskAndStaysUsable) {
    ThreadPool pool(4);
    for (int32_t trial = 0; trial < 50; ++trial) {
        try {
            pool.run(64, [](int32_t i) {
                if (i == 0 || i == 5) throw std::runtime_error(std::to_string(i));
            });
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            // Task 0 is claimed first, so it always runs and fails.
            EXPECT_EQ(std::string(e.what()), "0");
        }
        std::atomic<int32_t> done{0};
        pool.run(10, [&](int32_t) { done.fetch_add(1); });
        EXPECT_EQ(done.load(), 10);
    }
}

TEST(ThreadPool, OnlyTheOwningThreadIsTheCallingThread) {
    ThreadPool pool(4);
    std::atomic<int32_t> on_caller{0};
    std::atomic<int32_t> elsewhere{0};
    const std::thread::id owner = std::this_thread::get_id();
    pool.run(400, [&](int32_t) {
        if (pool.on_calling_thread()) {
            EXPECT_EQ(std::this_thread::get_id(), owner);
            on_caller.fetch_add(1);
        } else {
            // Workers that poll for the batch can claim every short task before the caller
            // reaches its own loop; holding each worker in its task until the caller has
            // claimed one makes the test about the rule, not the race (bounded, so a caller
            // that never claims fails the test instead of hanging it).
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (on_caller.load() == 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            elsewhere.fetch_add(1);
        }
    });
    EXPECT_EQ(on_caller.load() + elsewhere.load(), 400);
    EXPECT_GT(on_caller.load(), 0);  // the calling thread takes tasks too
}

TEST(Chunks, CoverTheRangeInOrderWithinTheGrainAndThreadLimits) {
    struct Case {
        int64_t n, grain;
        int32_t threads, count;
    };
    for (const Case c : {Case{0, 8, 4, 1}, Case{7, 8, 4, 1}, Case{16, 8, 4, 2},
                         Case{1000, 8, 4, 4}, Case{1000, 0, 3, 3}, Case{5, 1, 8, 5},
                         Case{100, 10, 1, 1}}) {
        const Chunks chunks(c.n, c.grain, c.threads);
        ASSERT_EQ(chunks.count, c.count) << c.n << " " << c.grain << " " << c.threads;
        EXPECT_EQ(chunks.begin(0), 0);
        EXPECT_EQ(chunks.end(chunks.count - 1), c.n);
        for (int32_t k = 0; k < chunks.count; ++k) {
            EXPECT_LE(chunks.begin(k), chunks.end(k));
            if (k > 0) {
                EXPECT_EQ(chunks.begin(k), chunks.end(k - 1));
            }
            if (c.grain > 0 && chunks.count > 1) {
                EXPECT_GE(chunks.end(k) - chunks.begin(k), c.grain);
            }
        }
    }
}

}  // namespace
}  // namespace vantrel
