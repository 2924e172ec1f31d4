/*
 * Copies a node's statistics from training-row order into position order, then sums them.
 */
#include "node_stats.h"

#include <cmath>
#include <cstddef>

#include "core/kernels/vector_kernel.h"
#include "core/threads/grains.h"
#include "row_weights.h"

namespace vantrel {

void gather_node_stats(const NewtonStats& stats, const int32_t* rows, int32_t n, NodeStats& out,
                       ThreadPool& pool) {
    out.g.resize(n);
    out.h.resize(n);
    out.w.resize(n);
    // Each position is written by one chunk alone, so the chunks need no locking.
    parallel_for(pool, n, kRowGrain, [&](int64_t b, int64_t e) {
        with_weights(stats.w, [&](auto w) {
            for (int64_t i = b; i < e; ++i) {
                const int32_t r = rows[i];
                out.g[i] = stats.g[r];
                out.w[i] = w[r];
                // stats.h may be null when the hessian is constant, so the flag is tested before
                // any read.
                out.h[i] = stats.constant_hessian ? 1.0 : stats.h[r];
            }
        });
    });
}

VANTREL_VECTOR_KERNEL
NodeTotals node_totals(const NodeStats& stats) {
    NodeTotals totals;
    // Rounding depends on the order of the terms, so the sum stays sequential.
    for (std::size_t i = 0; i < stats.g.size(); ++i) {
        totals.g = std::fma(stats.w[i], stats.g[i], totals.g);
        totals.h = std::fma(stats.w[i], stats.h[i], totals.h);
    }
    return totals;
}

}  // namespace vantrel
