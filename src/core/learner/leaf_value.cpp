#include "leaf_value.h"

namespace vantrel {

void make_leaf(TreeNode& node, const NodeTotals& totals, double reg_lambda, bool is_regression) {
    double value = totals.g / ((totals.h + reg_lambda) + 1e-10);
    if (!is_regression) {
        value = value < 20 ? value : 20;
        value = value > -20 ? value : -20;
    }
    node.is_leaf = true;
    node.value = value;
}

}  // namespace vantrel
