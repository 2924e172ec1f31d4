// Per-node copies of the gradient statistics, indexed by position in the node's row list,
// and the node totals every later step shares.
#pragma once

#include <cstdint>
#include <vector>

#include "core/threads/thread_pool.h"

namespace vantrel {

struct NodeStats {
    std::vector<double> g;  // gradient statistic; its sign is the row's class for SEFR
    std::vector<double> h;  // hessian
    std::vector<double> w;  // sample weight
};

// Node totals sum(w g) and sum(w h).
struct NodeTotals {
    double g = 0.0;
    double h = 0.0;
};

// Copies g and w at each of the n rows into out and forms h: 1.0 for regression, else
// max((1 - p) p, 1e-10) (a not-a-number product stays not-a-number); large nodes on the pool.
void gather_node_stats(const double* g, const double* p, const double* w, const int32_t* rows,
                       int32_t n, bool is_regression, NodeStats& out, ThreadPool& pool);

// sum(w g) and sum(w h) in position order, one fused multiply-add per term: the leaf value's
// sums and the totals of every axis scan.
NodeTotals node_totals(const NodeStats& stats);

}  // namespace vantrel
