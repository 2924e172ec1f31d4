#include "node_stats.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/kernels/vector_kernel.h"

namespace vantrel {

namespace {

// Rows per chunk below which the gather stays on the calling thread.
constexpr int64_t kGrain = 4096;

}  // namespace

void gather_node_stats(const double* g, const double* p, const double* w, const int32_t* rows,
                       int32_t n, bool is_regression, NodeStats& out, ThreadPool& pool) {
    out.g.resize(n);
    out.h.resize(n);
    out.w.resize(n);
    parallel_for(pool, n, kGrain, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            const int32_t r = rows[i];
            out.g[i] = g[r];
            out.w[i] = w[r];
            out.h[i] = is_regression ? 1.0 : std::max((1.0 - p[r]) * p[r], 1e-10);
        }
    });
}

VANTREL_VECTOR_KERNEL
NodeTotals node_totals(const NodeStats& stats) {
    NodeTotals totals;
    for (std::size_t i = 0; i < stats.g.size(); ++i) {
        totals.g = std::fma(stats.w[i], stats.g[i], totals.g);
        totals.h = std::fma(stats.w[i], stats.h[i], totals.h);
    }
    return totals;
}

}  // namespace vantrel
