/*
 * Finds the best threshold split by gathering each feature's values and row products into shared
 * buffers in that feature's sorted order, then scanning them. The buffers are overwritten for
 * every feature, so a scan has to finish before the next gather starts. Only the best gain,
 * threshold and feature carry over between features.
 */
#include "axis_search.h"

#include <algorithm>
#include <cstddef>

#include "core/threads/grains.h"

namespace vantrel {

SplitCandidate axis_search(const NodeView& node, const std::vector<int32_t>& features,
                           const SplitRules& rules, ScanWorkspace& work, ThreadPool& pool) {
    const int32_t n = node.n;
    // A minimum of zero or less counts as 1; 64 bits keep the doubling below from overflowing.
    // With a minimum of 5, a node of 9 rows is turned away.
    const int64_t msl = std::max(rules.min_samples_leaf, 1);
    SplitCandidate none;
    none.threshold = 0.0;
    if (static_cast<int64_t>(n) < 2 * msl) return none;

    work.reserve(n);
    const std::ptrdiff_t d = node.d;
    const RowProducts* products = node.products;
    SplitCandidate best = none;
    for (const int32_t f : features) {
        const int32_t* rows = node.sorted.feature(f);
        const double* column = node.X + f;
        // Gathered first so that the scan reads dense arrays; the reads are scattered, so
        // they are requested well ahead.
        parallel_for(pool, n, kRowGrain, [&](int64_t b, int64_t e) {
            constexpr int64_t kAhead = 32;
            // Each chunk writes only its own positions k, so the chunks need no locking.
            for (int64_t k = b; k < e; ++k) {
                if (k + kAhead < e) {
                    __builtin_prefetch(column + rows[k + kAhead] * d);
                    __builtin_prefetch(products + rows[k + kAhead]);
                }
                const int32_t r = rows[k];
                work.key[k] = column[r * d];
                work.wg[k] = products[r].wg;
                work.wh[k] = products[r].wh;
            }
        });
        const SplitCandidate scan = scan_sorted(n, rules.reg_lambda, static_cast<int32_t>(msl),
                                                node.totals, work, pool);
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
