#include "axis_search.h"

#include <algorithm>

namespace vantrel {

namespace {

// Rows per chunk below which a gather is not worth handing to other threads.
constexpr int64_t kGrain = 4096;

}  // namespace

SplitCandidate axis_search(const double* X, int32_t d, const SortedRows& sorted,
                           int32_t n, const RowProducts* products, const int32_t* features,
                           int32_t n_features, const NodeTotals& totals, double reg_lambda,
                           int32_t min_samples_leaf, ScanWorkspace& work, ThreadPool& pool) {
    const int64_t msl = std::max(min_samples_leaf, 1);
    SplitCandidate none;
    none.threshold = 0.0;
    if (static_cast<int64_t>(n) < 2 * msl) return none;

    work.reserve(n);
    SplitCandidate best = none;
    for (int32_t t = 0; t < n_features; ++t) {
        const int32_t f = features[t];
        const int32_t* rows = sorted.feature(f);
        const double* column = X + f;
        // Gathered first so that the scan reads dense arrays; the reads are scattered, so
        // they are requested well ahead.
        parallel_for(pool, n, kGrain, [&](int64_t b, int64_t e) {
            constexpr int64_t kAhead = 32;
            for (int64_t k = b; k < e; ++k) {
                if (k + kAhead < e) {
                    __builtin_prefetch(column + std::ptrdiff_t(rows[k + kAhead]) * d);
                    __builtin_prefetch(products + rows[k + kAhead]);
                }
                const int32_t r = rows[k];
                work.key[k] = column[std::ptrdiff_t(r) * d];
                work.wg[k] = products[r].wg;
                work.wh[k] = products[r].wh;
            }
        });
        const SplitCandidate scan =
            scan_sorted(n, reg_lambda, static_cast<int32_t>(msl), totals, work, pool);
        if (scan.gain > best.gain) {
            best.gain = scan.gain;
            best.threshold = scan.threshold;
            best.feature = f;
        }
    }
    if (best.feature == -1 || !(best.gain > 0)) {
        none.gain = best.gain;
        return none;
    }
    return best;
}

}  // namespace vantrel
