/*
 * Gathers row-indexed statistics into arrays indexed by node position.
 */
#include "node_stats.h"

#include <algorithm>
#include <cstddef>

namespace vantrel {

NodeStats gather_node_stats(const double* g, const double* p, const double* w,
                            const std::vector<int32_t>& rows, bool is_regression) {
    const std::size_t n = rows.size();
    NodeStats stats;
    stats.g.resize(n);
    stats.h.resize(n);
    stats.w.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const int32_t r = rows[i];
        stats.g[i] = g[r];
        stats.w[i] = w[r];
        // The product comes first because std::max returns its first argument when a comparison
        // with not-a-number fails. At p = 1 the floor gives 1e-10.
        stats.h[i] = is_regression ? 1.0 : std::max((1.0 - p[r]) * p[r], 1e-10);
    }
    return stats;
}

}  // namespace vantrel
