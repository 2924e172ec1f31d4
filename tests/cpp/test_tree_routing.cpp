#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/kernels/row_dot.h"
#include "tree_outputs.h"

namespace vantrel {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TreeNode leaf(double value) {
    TreeNode node;
    node.value = value;
    return node;
}

// Root split coef . x + bias <= 0 goes to leaf -1.0, otherwise to leaf +1.0.
Tree stump(std::vector<double> coef, double bias) {
    Tree tree;
    TreeNode split;
    split.is_leaf = false;
    split.coef = std::move(coef);
    split.bias = bias;
    split.left = 1;
    split.right = 2;
    tree.nodes = {split, leaf(-1.0), leaf(1.0)};
    tree.root = 0;
    return tree;
}

TEST(TreeRouting, LeafRootGivesItsValueToEveryRow) {
    Tree tree;
    tree.nodes = {leaf(2.5)};
    tree.root = 0;
    const std::vector<double> X = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(tree_outputs(tree, X.data(), 3, 2), (std::vector<double>{2.5, 2.5, 2.5}));
}

TEST(TreeRouting, EmptyTreeOrNegativeRootGivesZeros) {
    const std::vector<double> X = {1, 2};
    Tree empty;
    EXPECT_EQ(tree_outputs(empty, X.data(), 2, 1), (std::vector<double>{0.0, 0.0}));
    Tree unrooted;
    unrooted.nodes = {leaf(7.0)};
    EXPECT_EQ(tree_outputs(unrooted, X.data(), 2, 1), (std::vector<double>{0.0, 0.0}));
    EXPECT_TRUE(tree_outputs(stump({1.0}, 0.0), X.data(), 0, 1).empty());
}

TEST(TreeRouting, ZeroScoreOfEitherSignGoesLeft) {
    const Tree tree = stump({1.0, 1.0}, 0.0);
    const std::vector<double> X = {0.0, 0.0, -0.0, 0.0, 1e-300, 0.0, -1e-300, 0.0};
    EXPECT_EQ(tree_outputs(tree, X.data(), 4, 2), (std::vector<double>{-1, -1, 1, -1}));
}

TEST(TreeRouting, NotANumberGoesRightEvenAtSplitsOnOtherFeatures) {
    // Axis split on feature 0; feature 1 carries NaN or infinity, which poisons 0 * x.
    const Tree tree = stump({1.0, 0.0}, 5.0);
    const std::vector<double> X = {-10.0, 0.0, -10.0, kNaN, -10.0, kInf, -10.0, -kInf, kNaN, 0.0};
    EXPECT_EQ(tree_outputs(tree, X.data(), 5, 2), (std::vector<double>{-1, 1, 1, 1, 1}));
}

TEST(TreeRouting, AxisSplitSendsValuesUpToTheThresholdLeft) {
    const double threshold = 1.5;
    const Tree tree = stump({0.0, 1.0, 0.0}, -threshold);
    const std::vector<double> X = {9, 1.0, 9, 9, 1.5, 9, 9, 1.5000000000000002, 9, 9, 2.0, 9};
    EXPECT_EQ(tree_outputs(tree, X.data(), 4, 3), (std::vector<double>{-1, -1, 1, 1}));
}

TEST(TreeRouting, DotProductIsFusedInFeatureOrder) {
    // s = 1 + 2^-29 after feature 0; feature 1 adds -(a * a) with a = 1 + 2^-30, whose exact
    // value is -(1 + 2^-29 + 2^-60). Fused, s becomes -2^-60 and the bias 2^-61 keeps z below
    // zero (left); a rounded product would cancel s to 0 and send the row right.
    const double a = 1.0 + std::ldexp(1.0, -30);
    const Tree tree = stump({1.0, -a}, std::ldexp(1.0, -61));
    const std::vector<double> X = {1.0 + std::ldexp(1.0, -29), a};
    EXPECT_EQ(row_dot(X.data(), tree.nodes[0].coef.data(), 2) + tree.nodes[0].bias,
              -std::ldexp(1.0, -61));
    EXPECT_EQ(tree_outputs(tree, X.data(), 1, 2), (std::vector<double>{-1}));
}

TEST(TreeRouting, NoFeaturesTestsTheBiasAlone) {
    const std::vector<double> X;
    EXPECT_EQ(tree_outputs(stump({}, 0.0), X.data(), 2, 0), (std::vector<double>{-1, -1}));
    EXPECT_EQ(tree_outputs(stump({}, 0.5), X.data(), 2, 0), (std::vector<double>{1, 1}));
}

}  // namespace
}  // namespace vantrel
