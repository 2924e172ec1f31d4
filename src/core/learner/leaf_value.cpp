/*
 * Turns a node's gradient and hessian sums into its leaf value.
 */
#include "leaf_value.h"

namespace vantrel {

void make_leaf(TreeNode& node, const NodeTotals& totals, const SplitRules& rules) {
    double value = totals.g / ((totals.h + rules.reg_lambda) + 1e-10);
    if (rules.leaf_limit) {
        const double limit = *rules.leaf_limit;
        // A value that is not a number fails this test and becomes the limit.
        value = value < limit ? value : limit;
        value = value > -limit ? value : -limit;
    }
    node.is_leaf = true;
    node.value = value;
}

}  // namespace vantrel
