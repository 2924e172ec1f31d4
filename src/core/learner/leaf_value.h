// The value of a leaf: a Newton step on its node's sums.
#pragma once

#include "core/tree.h"
#include "newton_stats.h"
#include "split_rules.h"

namespace vantrel {

// Turns node into a leaf holding sum(w g) / ((sum(w h) + reg_lambda) + 1e-10), clamped to the
// rules' leaf limit when they have one.
void make_leaf(TreeNode& node, const NodeTotals& totals, const SplitRules& rules);

}  // namespace vantrel
