// Test helpers: small node statistics and row lists.
#pragma once

#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "core/node_stats.h"

namespace vantrel {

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

}  // namespace vantrel
