// Histograms of a node's quantised statistics: per feature and bin, integer sums of its rows,
// so that building them in any order or split between threads gives the same sums, and a
// child's is its parent's minus its sibling's.
#pragma once

#include <cstdint>
#include <vector>

#include "binned_matrix.h"
#include "core/threads/thread_pool.h"
#include "quantised_stats.h"

namespace vantrel {

// Sums over a set of rows: w g split by its sign (the SEFR classes), w h and the count.
struct BinSums {
    int64_t g_pos = 0;
    int64_t g_neg = 0;
    int64_t h = 0;
    int64_t count = 0;

    int64_t g() const { return g_pos + g_neg; }

    void add(const BinSums& o) {
        g_pos += o.g_pos;
        g_neg += o.g_neg;
        h += o.h;
        count += o.count;
    }
    void subtract(const BinSums& o) {
        g_pos -= o.g_pos;
        g_neg -= o.g_neg;
        h -= o.h;
        count -= o.count;
    }
};

// The sums of one row of quantised statistics g and h.
inline BinSums stat_sums(int64_t g, int64_t h) { return BinSums{g > 0 ? g : 0, g > 0 ? 0 : g, h, 1}; }

// The sums of one training row.
inline BinSums row_sums(const QuantisedStats& q, int32_t r) { return stat_sums(q.g[r], q.h[r]); }

// Sums over the n rows.
BinSums sum_rows(const QuantisedStats& q, const int32_t* rows, int32_t n, ThreadPool& pool);

// Fills hist (bins.total_bins() entries) from the n rows; large nodes are built by chunks of
// rows on the pool, each into its own histogram from scratch, then added up, smaller ones by
// groups of features. A parent given loses hist (parent -= hist) in the same tasks: the
// larger child's histogram in its parent's place.
void build_histogram(const BinnedMatrix& bins, const QuantisedStats& q, const int32_t* rows,
                     int32_t n, BinSums* hist, std::vector<BinSums>& scratch, ThreadPool& pool,
                     BinSums* parent = nullptr);

// hist -= other, entry by entry, over n entries.
void subtract_histogram(BinSums* hist, const BinSums* other, int32_t n, ThreadPool& pool);

}  // namespace vantrel
