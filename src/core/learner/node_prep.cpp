#include "node_prep.h"

#include <cmath>
#include <cstddef>
#include <limits>

#include "core/kernels/vector_kernel.h"
#include "core/threads/grains.h"

namespace vantrel {

namespace {

// Folds one row into the running minimum and maximum of every feature at once.
inline void widen_ranges(const double* __restrict row, double* __restrict lo,
                         double* __restrict hi, int32_t d) {
    for (int32_t j = 0; j < d; ++j) {
        // A not-a-number value fails both tests and changes neither.
        lo[j] = row[j] < lo[j] ? row[j] : lo[j];
        hi[j] = row[j] > hi[j] ? row[j] : hi[j];
    }
}

VANTREL_VECTOR_KERNEL
void widen_by_rows(const double* X, int32_t d, const int32_t* rows, int32_t n, double* lo,
                   double* hi) {
    for (int32_t i = 0; i < n; ++i) widen_ranges(X + std::ptrdiff_t(rows[i]) * d, lo, hi, d);
}

void start_ranges(int32_t d, NodePrep& prep) {
    prep.feature_min.assign(d, std::numeric_limits<double>::infinity());
    prep.feature_max.assign(d, -std::numeric_limits<double>::infinity());
}

void mark_informative(int32_t d, NodePrep& prep) {
    prep.informative.resize(d);
    prep.any_informative = false;
    for (int32_t j = 0; j < d; ++j) {
        prep.informative[j] = prep.feature_max[j] > prep.feature_min[j] ? 1 : 0;
        if (prep.informative[j]) prep.any_informative = true;
    }
}

}  // namespace

bool prepare_node(const NodeStats& stats, NodePrep& prep, ThreadPool& pool) {
    const std::size_t n = stats.g.size();
    prep.weight.resize(n);
    parallel_for(pool, n, kRowGrain, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) prep.weight[i] = std::fabs(stats.g[i]) * stats.w[i];
    });
    double mass = 0.0;
    for (std::size_t i = 0; i < n; ++i) mass += prep.weight[i];
    // A not-a-number mass fails this test and the node goes on to the split searches.
    if (mass <= 1e-15) return false;
    prep.label.resize(n);
    parallel_for(pool, n, kRowGrain, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            prep.weight[i] /= mass;
            prep.label[i] = stats.g[i] > 0 ? 1 : 0;
        }
    });
    return true;
}

void scan_ranges(const double* X, int32_t d, const int32_t* rows, int32_t n, NodePrep& prep) {
    start_ranges(d, prep);
    widen_by_rows(X, d, rows, n, prep.feature_min.data(), prep.feature_max.data());
    mark_informative(d, prep);
}

void sorted_ranges(const double* X, int32_t d, const SortedRows& sorted, int32_t n,
                   NodePrep& prep) {
    start_ranges(d, prep);
    for (int32_t j = 0; j < d; ++j) {
        const int32_t* rows = sorted.feature(j);
        const double* column = X + j;
        auto value = [column, d](int32_t row) { return column[std::ptrdiff_t(row) * d]; };
        int32_t last = n - 1;  // the largest number: not-a-number values come last
        while (last >= 0 && std::isnan(value(rows[last]))) --last;
        if (last < 0) continue;
        // Equal values keep node order, so the first of each is the one a scan keeps. Only
        // zeros can be equal with different bits: the maximum is then the first zero, found
        // by bisection over the values below zero.
        prep.feature_min[j] = value(rows[0]);
        int32_t first_max = last;
        if (value(rows[last]) == 0.0) {
            int32_t below = -1;  // value(rows[below]) < 0 (or before the start)
            while (first_max - below > 1) {
                const int32_t mid = below + (first_max - below) / 2;
                (value(rows[mid]) < 0.0 ? below : first_max) = mid;
            }
        }
        prep.feature_max[j] = value(rows[first_max]);
    }
    mark_informative(d, prep);
}

}  // namespace vantrel
