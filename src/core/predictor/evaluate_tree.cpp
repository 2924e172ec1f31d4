/*
 * Scores one tree over a row-major matrix: the tree is copied into a FlatForest of its own, and a
 * BlockEvaluator fills the output block by block.
 */
#include "evaluate_tree.h"

#include <algorithm>
#include <cstddef>

#include "block_evaluator.h"
#include "flat_forest.h"

namespace vantrel {

std::vector<double> evaluate_tree(const Tree& tree, const double* X, int32_t n_rows,
                                  int32_t n_features) {
    std::vector<double> out(n_rows, 0.0);
    FlatForest forest(n_features);
    forest.add(tree);
    BlockEvaluator block(n_features);
    const std::ptrdiff_t stride = block.n_features();
    for (int32_t start = 0; start < n_rows; start += BlockEvaluator::kRows) {
        // The last block may be short: 300 rows load as 128, 128 and 44.
        block.load(X + start * stride, std::min(BlockEvaluator::kRows, n_rows - start));
        block.evaluate(forest.tree(0), out.data() + start);
    }
    return out;
}

}  // namespace vantrel
