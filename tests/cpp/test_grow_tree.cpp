#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "core/evaluate_tree.h"
#include "core/grow_tree.h"

namespace vantrel {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A training set with the learner's per-row inputs; p stays 1.0 for regression.
struct Data {
    std::vector<double> X;
    int32_t d = 1;
    std::vector<double> g;
    std::vector<double> w;
    std::vector<double> p;

    Data(std::vector<double> x, int32_t features, std::vector<double> grad)
        : X(std::move(x)), d(features), g(std::move(grad)), w(g.size(), 1.0), p(g.size(), 1.0) {}

    std::vector<int32_t> all_rows() const {
        std::vector<int32_t> rows(g.size());
        std::iota(rows.begin(), rows.end(), 0);
        return rows;
    }
};

struct Settings {
    int32_t max_depth = 3;
    int32_t min_samples_leaf = 1;
    double reg_lambda = 0.0;
    int32_t min_samples_split = 2;
    bool is_regression = true;
    SplitMode mode = SplitMode::hybrid;
};

Tree grow(const Data& data, const Settings& s, Mt19937& rng) {
    return grow_tree(data.X.data(), data.d, data.g.data(), data.p.data(), data.w.data(),
                     data.all_rows(), s.max_depth, s.min_samples_leaf, s.reg_lambda,
                     s.min_samples_split, s.is_regression, s.mode, rng);
}

Tree grow(const Data& data, const Settings& s) {
    Mt19937 rng(0);
    return grow(data, s, rng);
}

// x = 0..7 on one feature; the root separates 0..3 from 4..7 and each half separates its
// two pairs, whose gradients are equal within a pair.
Data depth_two_data() {
    return Data({0, 1, 2, 3, 4, 5, 6, 7}, 1, {1, 1, -3, -3, 3, 3, -1, -1});
}

// Leaf value of n rows of weight 1 with gradient sum wg, regression, lambda 0.
double newton(double wg, double n) { return wg / (n + 1e-10); }

TEST(GrowTree, FullDepthTwoTreeIsNumberedDepthFirstLeftFirst) {
    Settings s;
    s.max_depth = 2;
    const Tree tree = grow(depth_two_data(), s);
    ASSERT_EQ(tree.root, 0);
    ASSERT_EQ(tree.nodes.size(), 7u);
    const int32_t expected_children[3][2] = {{1, 2}, {3, 4}, {5, 6}};
    for (int k = 0; k < 3; ++k) {
        EXPECT_FALSE(tree.nodes[k].is_leaf) << k;
        EXPECT_EQ(tree.nodes[k].left, expected_children[k][0]) << k;
        EXPECT_EQ(tree.nodes[k].right, expected_children[k][1]) << k;
        EXPECT_EQ(tree.nodes[k].coef.size(), 1u) << k;
    }
    for (int k = 3; k < 7; ++k) {
        EXPECT_TRUE(tree.nodes[k].is_leaf) << k;
        EXPECT_TRUE(tree.nodes[k].coef.empty()) << k;
        EXPECT_EQ(tree.nodes[k].left, -1) << k;
        EXPECT_EQ(tree.nodes[k].right, -1) << k;
    }
    // Every leaf holds one pair, so each row gets back its own gradient.
    const Data data = depth_two_data();
    const std::vector<double> out = evaluate_tree(tree, data.X.data(), 8, 1);
    for (int r = 0; r < 8; ++r) EXPECT_DOUBLE_EQ(out[r], newton(2 * data.g[r], 2)) << r;
}

TEST(GrowTree, DepthZeroOrTooFewRowsToSplitGiveOneLeaf) {
    const Data data = depth_two_data();
    Settings shallow;
    shallow.max_depth = 0;
    Settings large_split;
    large_split.min_samples_split = 9;
    for (const Settings& s : {shallow, large_split}) {
        const Tree tree = grow(data, s);
        ASSERT_EQ(tree.nodes.size(), 1u);
        EXPECT_TRUE(tree.nodes[0].is_leaf);
        EXPECT_EQ(tree.nodes[0].value, newton(0.0, 8));
    }
}

TEST(GrowTree, EmptyRowListGivesOneLeafOfZero) {
    const Data data = depth_two_data();
    Mt19937 rng(0);
    const Tree tree = grow_tree(data.X.data(), 1, data.g.data(), data.p.data(), data.w.data(), {},
                                3, 1, 0.0, 2, true, SplitMode::hybrid, rng);
    ASSERT_EQ(tree.nodes.size(), 1u);
    EXPECT_EQ(tree.root, 0);
    EXPECT_TRUE(tree.nodes[0].is_leaf);
    EXPECT_EQ(tree.nodes[0].value, 0.0);
}

class EveryMode : public ::testing::TestWithParam<SplitMode> {};

TEST_P(EveryMode, GradientsOfOneSignNeverSplit) {
    // Rows 0..3 and 4..7 differ sharply, so any search would split them if allowed.
    Data data({0, 1, 2, 3, 10, 11, 12, 13}, 1, {0, 0.1, 0.1, 0.1, 5, 5, 5, 5});
    Settings s;
    s.mode = GetParam();
    EXPECT_EQ(grow(data, s).nodes.size(), 1u);
    for (double& gi : data.g) gi = -gi;
    EXPECT_EQ(grow(data, s).nodes.size(), 1u);
}

TEST_P(EveryMode, NegligibleGradientMassGivesALeaf) {
    Data data = depth_two_data();
    for (double& gi : data.g) gi *= 1e-17;
    Settings s;
    s.mode = GetParam();
    EXPECT_EQ(grow(data, s).nodes.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(GrowTree, EveryMode,
                         ::testing::Values(SplitMode::sefr_only, SplitMode::axis_fallback,
                                           SplitMode::hybrid_sampled, SplitMode::hybrid));

}  // namespace
}  // namespace vantrel
