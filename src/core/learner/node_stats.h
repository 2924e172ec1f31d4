// Per-node copies of the Newton statistics, indexed by position in the node's row list, and
// their node totals.
#pragma once

#include <cstdint>
#include <vector>

#include "core/threads/thread_pool.h"
#include "newton_stats.h"

namespace vantrel {

struct NodeStats {
    std::vector<double> g;  // gradient statistic; its sign is the row's class for SEFR
    std::vector<double> h;  // hessian
    std::vector<double> w;  // sample weight
};

// Of one training row: w g and w h, the products the axis scans sum, side by side.
struct RowProducts {
    double wg;
    double wh;
};

// Copies g, h and w at each of the n rows into out (h as 1.0 when it is constant); large
// nodes on the pool.
void gather_node_stats(const NewtonStats& stats, const int32_t* rows, int32_t n, NodeStats& out,
                       ThreadPool& pool);

// sum(w g) and sum(w h) in position order, one fused multiply-add per term: the leaf value's
// sums and the totals of every axis scan.
NodeTotals node_totals(const NodeStats& stats);

}  // namespace vantrel
