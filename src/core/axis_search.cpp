/*
 * Finds a node's best single-feature threshold by copying its rows into column order, summing the
 * weighted statistics once, and scanning each listed feature against those shared totals.
 */
#include "axis_search.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace vantrel {

SplitCandidate axis_search(const double* X, int32_t d, const std::vector<int32_t>& rows,
                           const NodeStats& stats, const std::vector<int32_t>& features,
                           double reg_lambda, int32_t min_samples_leaf) {
    const std::size_t n = rows.size();
    const int64_t msl = std::max(min_samples_leaf, 1);
    SplitCandidate none;
    none.threshold = 0.0;
    // With min_samples_leaf 5, a node of 9 rows returns here; msl is 64-bit so that doubling it
    // cannot overflow.
    if (static_cast<int64_t>(n) < 2 * msl) return none;

    // The node's rows gathered once, stored by feature so that each scanned key is dense.
    std::vector<double> columns(n * std::size_t(d));
    for (std::size_t i = 0; i < n; ++i) {
        const double* row = X + std::ptrdiff_t(rows[i]) * d;
        for (int32_t j = 0; j < d; ++j) columns[std::size_t(j) * n + i] = row[j];
    }
    NodeTotals totals;
    // stats is indexed by position in the node, unlike X, which needs the row number rows[i].
    for (std::size_t i = 0; i < n; ++i) {
        totals.g = std::fma(stats.w[i], stats.g[i], totals.g);
        totals.h = std::fma(stats.w[i], stats.h[i], totals.h);
    }

    ScanWorkspace work(n);
    SplitCandidate best = none;
    for (const int32_t f : features) {
        const SplitCandidate scan =
            scan_thresholds(columns.data() + std::size_t(f) * n, stats, reg_lambda,
                            static_cast<int32_t>(msl), totals, work);
        // Gains 0.4, 0.7, 0.7 keep the second feature, and a NaN gain never wins.
        if (scan.gain > best.gain) {
            best.gain = scan.gain;
            best.threshold = scan.threshold;
            best.feature = f;
        }
    }
    // A scan with gain -0.2 beats the starting -inf, so best may name a feature here; none carries
    // that gain back with feature -1.
    if (best.feature == -1 || !(best.gain > 0)) {
        none.gain = best.gain;
        return none;
    }
    return best;
}

}  // namespace vantrel
