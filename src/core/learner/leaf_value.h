// The value of a leaf: a Newton step on its node's sums.
#pragma once

#include "core/tree.h"
#include "node_stats.h"

namespace vantrel {

// Turns node into a leaf holding sum(w g) / ((sum(w h) + reg_lambda) + 1e-10); regression has
// h = 1, classification clamps to -20..20 with not-a-number read as 20.
void make_leaf(TreeNode& node, const NodeTotals& totals, double reg_lambda, bool is_regression);

}  // namespace vantrel
