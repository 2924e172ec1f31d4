#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/predictor/block_evaluator.h"
#include "core/kernels/row_dot.h"
#include "core/predictor/flat_forest.h"
#include "core/predictor/forest_scorer.h"

namespace vantrel {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Routing one row as the tree records define it: the full dot product at every split.
double routed_output(const Tree& tree, const double* row, int32_t d) {
    if (tree.root < 0 || tree.nodes.empty()) return 0.0;
    const TreeNode* node = &tree.nodes[tree.root];
    while (!node->is_leaf) {
        const double z = row_dot(row, node->coef.data(), d) + node->bias;
        node = &tree.nodes[z <= 0.0 ? node->left : node->right];
    }
    return node->value;
}

uint64_t bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Random trees and rows rich in the values where a one-comparison axis test could go wrong:
// signed zeros, infinities and not-a-number in the split feature or in another one, zero
// coefficients of either sign, biases that equal minus a feature value.
class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    double special_or_normal(double special_rate) {
        static const double specials[] = {0.0, -0.0, kNaN, kInf, -kInf, 1.5, -1.5};
        if (uniform() < special_rate) return specials[rng_() % 7];
        return std::normal_distribution<double>(0.0, 2.0)(rng_);
    }

    std::vector<double> coefficients(int32_t d) {
        std::vector<double> coef(d);
        const double kind = uniform();
        const int32_t f = static_cast<int32_t>(rng_() % uint32_t(d));
        for (int32_t j = 0; j < d; ++j) {
            if (kind < 0.6) {
                coef[j] = rng_() % 2 ? 0.0 : -0.0;  // one-hot, zeros of both signs
            } else {
                coef[j] = std::normal_distribution<double>(0.0, 1.0)(rng_);
            }
        }
        if (kind < 0.5) coef[f] = 1.0;
        if (kind >= 0.5 && kind < 0.6) coef[f] = 2.0;  // one nonzero, but not one-hot
        return coef;
    }

    Tree tree(int32_t d, int32_t max_depth) {
        Tree t;
        t.nodes.emplace_back();
        t.root = 0;
        grow(t, 0, d, max_depth);
        return t;
    }

    std::vector<double> rows(int32_t n, int32_t d) {
        std::vector<double> X(size_t(n) * d);
        for (double& v : X) v = special_or_normal(0.02);
        return X;
    }

private:
    double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }

    void grow(Tree& t, int32_t index, int32_t d, int32_t depth) {
        if (depth == 0 || uniform() < 0.15) {
            t.nodes[index].value = special_or_normal(0.2);
            return;
        }
        const int32_t left = static_cast<int32_t>(t.nodes.size());
        t.nodes.resize(t.nodes.size() + 2);
        TreeNode& node = t.nodes[index];
        node.is_leaf = false;
        node.coef = coefficients(d);
        node.bias = -special_or_normal(0.3);
        node.left = left;
        node.right = left + 1;
        grow(t, left, d, depth - 1);
        grow(t, left + 1, d, depth - 1);
    }

    std::mt19937 rng_;
};

// The tree's output for each of the n rows of X, by an evaluator with the given kernel.
std::vector<double> evaluated(const Tree& tree, const std::vector<double>& X, int32_t n,
                              int32_t d, TreeKernel kernel) {
    FlatForest forest(d);
    forest.add(tree);
    BlockEvaluator block(d, kernel);
    std::vector<double> out(n);
    for (int32_t start = 0; start < n; start += BlockEvaluator::kRows) {
        block.load(X.data() + size_t(start) * d, std::min(BlockEvaluator::kRows, n - start));
        block.evaluate(forest.tree(0), out.data() + start);
    }
    return out;
}

TEST(BlockEvaluator, EveryKernelMatchesRoutingRowByRowAtEveryBlockBoundary) {
    // Depths up to CompleteTree::kMaxLevels have a complete layout (leaves above the last
    // level included), which the vector kernels take; deeper trees always move rows.
    Generator gen(7);
    const int32_t block = BlockEvaluator::kRows;
    const int32_t tile = BlockEvaluator::kTile;
    for (int32_t n : {1, 7, 8, 9, tile - 1, tile + 1, 2 * tile + 5, block - 1, block, block + 1,
                      2 * block + 3}) {
        for (int32_t d : {1, 3, 20}) {
            for (int32_t depth : {1, 2, 3, 5}) {
                for (int trial = 0; trial < 6; ++trial) {
                    const Tree tree = gen.tree(d, depth);
                    const std::vector<double> X = gen.rows(n, d);
                    std::vector<double> expected(n);
                    for (int32_t r = 0; r < n; ++r) {
                        expected[r] = routed_output(tree, &X[size_t(r) * d], d);
                    }
                    for (TreeKernel kernel : runnable_tree_kernels()) {
                        const std::vector<double> out = evaluated(tree, X, n, d, kernel);
                        for (int32_t r = 0; r < n; ++r) {
                            ASSERT_EQ(bits(out[r]), bits(expected[r]))
                                << "kernel " << int(kernel) << " n " << n << " d " << d
                                << " depth " << depth << " trial " << trial << " row " << r;
                        }
                    }
                }
            }
        }
    }
}

TEST(BlockEvaluator, AxisSplitsSeeNonFiniteValuesOfOtherFeatures) {
    // One-hot on feature 1 with a negative zero beside it; each row would go left by x[1].
    Tree tree;
    tree.nodes.resize(3);
    tree.root = 0;
    tree.nodes[0].is_leaf = false;
    tree.nodes[0].coef = {-0.0, 1.0, 0.0};
    tree.nodes[0].bias = 0.0;
    tree.nodes[0].left = 1;
    tree.nodes[0].right = 2;
    tree.nodes[1].value = -1.0;
    tree.nodes[2].value = 1.0;
    const std::vector<double> X = {
        1.0,   -0.0, 2.0,    // x[1] = -0.0: z is a zero, left
        kInf,  -3.0, 0.0,    // 0 * inf before the split feature: right
        0.0,   -3.0, -kInf,  // 0 * -inf after it: right
        kNaN,  -3.0, 0.0,    // right
        0.0,   -kInf, 0.0,   // the split feature itself infinite: left
        0.0,   kNaN, 0.0,    // right
        -5.0,  -3.0, 7.0,    // all finite: left
    };
    for (TreeKernel kernel : runnable_tree_kernels()) {
        EXPECT_EQ(evaluated(tree, X, 7, 3, kernel), (std::vector<double>{-1, 1, 1, 1, -1, 1, -1}))
            << "kernel " << int(kernel);
    }
}

TEST(BlockEvaluator, ChildrenSharedByTwoParentsAndALaterRoot) {
    // Node 0 is unused; root 1 sends z <= 0 to node 2 and the rest to leaf 4, and node 2
    // sends its right rows to that same leaf.
    Tree tree;
    tree.nodes.resize(5);
    tree.root = 1;
    tree.nodes[0].value = 99.0;
    tree.nodes[1].is_leaf = false;
    tree.nodes[1].coef = {1.0, 0.0};
    tree.nodes[1].left = 2;
    tree.nodes[1].right = 4;
    tree.nodes[2].is_leaf = false;
    tree.nodes[2].coef = {0.0, 1.0};
    tree.nodes[2].left = 3;
    tree.nodes[2].right = 4;
    tree.nodes[3].value = -1.0;
    tree.nodes[4].value = 1.0;
    const std::vector<double> X = {-1, -1, -1, 1, 1, -1, 1, 1};
    for (TreeKernel kernel : runnable_tree_kernels()) {
        EXPECT_EQ(evaluated(tree, X, 4, 2, kernel), (std::vector<double>{-1, 1, 1, 1}))
            << "kernel " << int(kernel);
    }
}

TEST(ForestScorer, AddFoldsEveryRowWithOneFusedMultiplyAdd) {
    Generator gen(11);
    const int32_t d = 4;
    const int32_t n = BlockEvaluator::kRows + 5;
    const int32_t stride = 3;
    const double factor = 0.1;
    for (int trial = 0; trial < 5; ++trial) {
        const Tree tree = gen.tree(d, 3);
        const std::vector<double> X = gen.rows(n, d);
        std::vector<double> scores(size_t(n) * stride);
        for (double& s : scores) s = gen.special_or_normal(0.3);
        std::vector<double> expected = scores;
        for (int32_t r = 0; r < n; ++r) {
            double& s = expected[size_t(r) * stride + 1];
            s = std::fma(factor, routed_output(tree, &X[size_t(r) * d], d), s);
        }
        FlatForest forest(d);
        forest.add(tree);
        ThreadPool pool(1);
        ForestScorer(pool, d, n).add(forest, 0, 1, factor,
                                     ScoredRows{X.data(), n, scores.data() + 1, stride});
        for (size_t i = 0; i < scores.size(); ++i) ASSERT_EQ(bits(scores[i]), bits(expected[i]));
    }
}

TEST(BlockEvaluator, RunsEveryKernelBuiltForThisCpuAndRefusesOthers) {
    const std::vector<TreeKernel> runnable = runnable_tree_kernels();
    ASSERT_FALSE(runnable.empty());
    EXPECT_EQ(runnable.back(), TreeKernel::partitioned);
    for (TreeKernel kernel : {TreeKernel::avx512, TreeKernel::avx2}) {
        if (std::find(runnable.begin(), runnable.end(), kernel) == runnable.end()) {
            EXPECT_THROW(BlockEvaluator(3, kernel), std::invalid_argument);
        }
    }
}

TEST(FlatForest, RejectsASplitWhoseCoefficientsDoNotMatchTheFeatureCount) {
    Tree tree;
    tree.nodes.resize(3);
    tree.root = 0;
    tree.nodes[0].is_leaf = false;
    tree.nodes[0].coef = {1.0};
    tree.nodes[0].left = 1;
    tree.nodes[0].right = 2;
    FlatForest forest(2);
    EXPECT_THROW(forest.add(tree), std::logic_error);
}

}  // namespace
}  // namespace vantrel
