// Evaluation of one tree over a batch of row-major rows.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "tree.h"

namespace vantrel {

// coef . row accumulated with fused multiply-adds over all features in index order, from 0.0.
// Inline, so that it takes the instruction set of the loop that calls it.
inline double row_dot(const double* row, const double* coef, int32_t n_features) {
    double s = 0.0;
    for (int32_t j = 0; j < n_features; ++j) s = std::fma(row[j], coef[j], s);
    return s;
}

// Score of one row under a split node: fused multiply-adds over all features in
// index order, starting at 0.0, then the bias.
inline double split_score(const TreeNode& node, const double* row, int32_t n_features) {
    return row_dot(row, node.coef.data(), n_features) + node.bias;
}

// One output per row, in row order. The tree is trusted to be well formed.
std::vector<double> evaluate_tree(const Tree& tree, const double* X, int32_t n_rows,
                                  int32_t n_features);

}  // namespace vantrel
