/*
 * Walks each row from the root down to a leaf, choosing a child at every split by the sign of the
 * row's score, and returns the leaf values in row order.
 */
#include "evaluate_tree.h"

#include <cmath>
#include <cstddef>

#include "vector_kernel.h"

namespace vantrel {

VANTREL_VECTOR_KERNEL
std::vector<double> evaluate_tree(const Tree& tree, const double* X, int32_t n_rows,
                                  int32_t n_features) {
    std::vector<double> out(n_rows, 0.0);
    if (tree.root < 0 || tree.nodes.empty() || n_rows == 0) return out;
    const TreeNode& root = tree.nodes[tree.root];
    if (root.is_leaf) {
        for (double& v : out) v = root.value;
        return out;
    }
    // Pointer-sized, so that r * stride is not computed in 32 bits, where a large batch of wide
    // rows would overflow.
    const std::ptrdiff_t stride = n_features > 0 ? n_features : 0;
    for (int32_t r = 0; r < n_rows; ++r) {
        const double* row = X + r * stride;
        const TreeNode* node = &root;
        while (!node->is_leaf) {
            // z <= 0 goes left; a z that is not a number fails the test and goes right.
            const bool go_left = split_score(*node, row, n_features) <= 0.0;
            node = &tree.nodes[go_left ? node->left : node->right];
        }
        out[r] = node->value;
    }
    return out;
}

}  // namespace vantrel
