// Evaluation of one tree over a batch of row-major rows.
#pragma once

#include <cstdint>
#include <vector>

#include "tree.h"

namespace vantrel {

// coef . row accumulated with fused multiply-adds over all features in index order, from 0.0.
double row_dot(const double* row, const double* coef, int32_t n_features);

// Score of one row under a split node: fused multiply-adds over all features in
// index order, starting at 0.0, then the bias.
double split_score(const TreeNode& node, const double* row, int32_t n_features);

// One output per row, in row order. The tree is trusted to be well formed.
std::vector<double> evaluate_tree(const Tree& tree, const double* X, int32_t n_rows,
                                  int32_t n_features);

}  // namespace vantrel
