// Evaluation of one tree over a batch of row-major rows.
#pragma once

#include <cstdint>
#include <vector>

#include "core/kernels/row_dot.h"
#include "core/tree.h"

namespace vantrel {

// Score of one row under a split node: fused multiply-adds over all features in
// index order, starting at 0.0, then the bias.
inline double split_score(const TreeNode& node, const double* row, int32_t n_features) {
    return row_dot(row, node.coef.data(), n_features) + node.bias;
}

// One output per row, in row order. The tree is trusted to be well formed.
std::vector<double> evaluate_tree(const Tree& tree, const double* X, int32_t n_rows,
                                  int32_t n_features);

}  // namespace vantrel
