// Per-node copies of the gradient statistics, indexed by position in the node's row list.
#pragma once

#include <cstdint>
#include <vector>

namespace vantrel {

struct NodeStats {
    std::vector<double> g;  // gradient statistic; its sign is the row's class for SEFR
    std::vector<double> h;  // hessian
    std::vector<double> w;  // sample weight
};

// Copies g and w at each row and forms h: 1.0 for regression, else max((1 - p) p, 1e-10)
// (a not-a-number product stays not-a-number).
NodeStats gather_node_stats(const double* g, const double* p, const double* w,
                            const std::vector<int32_t>& rows, bool is_regression);

}  // namespace vantrel
