// Test helpers: small node statistics and row lists.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "core/learner/node_stats.h"
#include "core/threads/thread_pool.h"

namespace vantrel {

// The pool of the single-threaded learner, for the calls that take one.
inline ThreadPool& one_thread() {
    static ThreadPool pool(1);
    return pool;
}

// Unit hessians; weights default to 1.
inline NodeStats stats_of(std::vector<double> g, std::vector<double> w = {}) {
    NodeStats stats;
    stats.w = w.empty() ? std::vector<double>(g.size(), 1.0) : std::move(w);
    stats.h.assign(g.size(), 1.0);
    stats.g = std::move(g);
    return stats;
}

inline std::vector<int32_t> first_rows(int32_t n) {
    std::vector<int32_t> rows(n);
    std::iota(rows.begin(), rows.end(), 0);
    return rows;
}

// Positions 0..n-1 of key in the order of a stable comparison sort with <, not-a-number keys
// after all numbers in position order: the reference for the learner's own sorts.
inline std::vector<int32_t> reference_order(const std::vector<double>& key) {
    std::vector<int32_t> numbers;
    std::vector<int32_t> nans;
    for (int32_t i = 0; i < static_cast<int32_t>(key.size()); ++i) {
        (std::isnan(key[i]) ? nans : numbers).push_back(i);
    }
    std::stable_sort(numbers.begin(), numbers.end(),
                     [&key](int32_t a, int32_t b) { return key[a] < key[b]; });
    numbers.insert(numbers.end(), nans.begin(), nans.end());
    return numbers;
}

}  // namespace vantrel
