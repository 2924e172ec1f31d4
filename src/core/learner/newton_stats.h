// The Newton statistics the loss hands the learner: one entry per training row, and their sums
// over a node.
#pragma once

namespace vantrel {

// One tree's statistics, indexed by training-row index.
struct NewtonStats {
    const double* g = nullptr;  // gradient statistic; its sign is the row's SEFR class
    const double* h = nullptr;  // hessian
    const double* w = nullptr;  // sample weight; null when every weight is 1.0
    // Every h is 1.0: h is then not read and may be null.
    bool constant_hessian = false;
};

// A node's sums sum(w g) and sum(w h): its leaf value, and the totals of its threshold scans.
struct NodeTotals {
    double g = 0.0;
    double h = 0.0;
};

}  // namespace vantrel
