#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <vector>

#include "core/learner/exact_split_finder.h"
#include "core/learner/leaf_value.h"
#include "core/learner/node_stats.h"
#include "core/learner/split_record.h"
#include "core/learner/local_nodes.h"
#include "core/learner/tree_grower.h"
#include "generator_probe.h"
#include "node_fixtures.h"
#include "tree_outputs.h"

namespace vantrel {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A training set with the learner's per-row inputs; unit hessians unless a test sets others.
struct Data {
    std::vector<double> X;
    int32_t d = 1;
    std::vector<double> g;
    std::vector<double> w;
    std::vector<double> h;

    Data(std::vector<double> x, int32_t features, std::vector<double> grad)
        : X(std::move(x)), d(features), g(std::move(grad)), w(g.size(), 1.0), h(g.size(), 1.0) {}

    // The statistics as a loss hands them over: a constant hessian is not given.
    NewtonStats stats(bool constant_hessian) const {
        return NewtonStats{g.data(), constant_hessian ? nullptr : h.data(), w.data(),
                           constant_hessian};
    }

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
    SplitMode mode = SplitMode::hybrid;
    // As the squared error hands its statistics (unit hessians marked constant, no leaf
    // limit), or as the classification losses do (hessians read, leaves within -20..20).
    bool constant_hessian = true;
};

SplitRules rules_of(const Settings& s) {
    SplitRules rules;
    rules.max_depth = s.max_depth;
    rules.min_samples_leaf = s.min_samples_leaf;
    rules.reg_lambda = s.reg_lambda;
    rules.min_samples_split = s.min_samples_split;
    rules.split_mode = s.mode;
    if (!s.constant_hessian) rules.leaf_limit = 20.0;
    return rules;
}

// A grower with its exact split search, as the boosting loop makes them.
struct ExactGrower {
    ExactGrower(const Data& data, const Settings& s, ThreadPool& pool)
        : finder(data.X.data(), static_cast<int32_t>(data.g.size()), data.d, rules_of(s), pool),
          nodes(finder, rules_of(s), pool),
          grower(data.d, rules_of(s)) {}
    Tree grow(const NewtonStats& stats, const std::vector<int32_t>& rows, Mt19937& rng) {
        nodes.start_tree(stats, rows);
        return grower.grow(nodes, rng);
    }
    ExactSplitFinder finder;
    LocalNodes nodes;
    TreeGrower grower;
};

Tree grow(const Data& data, const Settings& s, Mt19937& rng,
          const std::vector<int32_t>& rows) {
    ThreadPool pool(1);
    ExactGrower exact(data, s, pool);
    return exact.grow(data.stats(s.constant_hessian), rows, rng);
}

Tree grow(const Data& data, const Settings& s, Mt19937& rng) {
    return grow(data, s, rng, data.all_rows());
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
    const std::vector<double> out = tree_outputs(tree, data.X.data(), 8, 1);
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
    const Tree tree = grow(data, Settings{}, rng, {});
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

TEST(GrowTree, NodeWithoutInformativeFeatureIsALeafInEveryMode) {
    const Data data({2, 2, 2, 2}, 1, {-1, 1, -1, 1});
    for (const SplitMode mode : {SplitMode::sefr_only, SplitMode::axis_fallback,
                                 SplitMode::hybrid_sampled, SplitMode::hybrid}) {
        Settings s;
        s.mode = mode;
        EXPECT_EQ(grow(data, s).nodes.size(), 1u);
    }
}

TEST(GrowTree, SefrOnlyLeafWhenOneSignHasNoWeight) {
    // The negative rows weigh nothing, so SEFR has one class; an axis search would still
    // split the positive gradients 1, 1 from 9, 9.
    Data data({0, 1, 2, 3, 4, 5}, 1, {1, 1, -1, -1, 9, 9});
    data.w = {1, 1, 0, 0, 1, 1};
    Settings s;
    s.mode = SplitMode::sefr_only;
    EXPECT_EQ(grow(data, s).nodes.size(), 1u);
    s.mode = SplitMode::hybrid;
    EXPECT_GT(grow(data, s).nodes.size(), 1u);
}

// Feature 0 separates the gradient signs at 2.5 (gain 9/3 + 9/3); the SEFR hyperplane also
// leans on feature 1 and orders the rows 0, 1, 3, 2, 4, 5, so its best cut is 0, 1 | rest
// (gain 4/2 + 4/4 = 3).
Data leaning_data() {
    return Data({0, 0, 1, 2, 2, 7, 3, 0, 4, 9, 5, 9}, 2, {-1, -1, -1, 1, 1, 1});
}

TEST(GrowTree, AxisFallbackKeepsAPositiveSefrSplit) {
    Settings s;
    s.max_depth = 1;
    s.mode = SplitMode::axis_fallback;
    const Tree tree = grow(leaning_data(), s);
    ASSERT_EQ(tree.nodes.size(), 3u);
    EXPECT_GT(tree.nodes[0].coef[0], 0.0);
    EXPECT_GT(tree.nodes[0].coef[1], 0.0);
    EXPECT_DOUBLE_EQ(tree.nodes[1].value, newton(-2, 2));
    EXPECT_DOUBLE_EQ(tree.nodes[2].value, newton(2, 4));
}

TEST(GrowTree, HybridTakesAStrictlyBetterAxisSplit) {
    Settings s;
    s.max_depth = 1;
    s.mode = SplitMode::hybrid;
    const Tree tree = grow(leaning_data(), s);
    ASSERT_EQ(tree.nodes.size(), 3u);
    EXPECT_EQ(tree.nodes[0].coef, (std::vector<double>{1.0, 0.0}));
    EXPECT_EQ(tree.nodes[0].bias, -2.5);
    EXPECT_DOUBLE_EQ(tree.nodes[1].value, newton(-3, 3));
    EXPECT_DOUBLE_EQ(tree.nodes[2].value, newton(3, 3));
}

TEST(GrowTree, HybridSampledSearchesOnlyTheDrawnFeature) {
    // k = 1 of 2 features. Drawing feature 0 finds the better axis cut; feature 1 alone
    // cannot beat the SEFR split by much, if at all, and never gives the feature-0 cut.
    Settings s;
    s.max_depth = 1;
    s.mode = SplitMode::hybrid_sampled;
    bool seen[2] = {false, false};
    for (uint32_t seed = 0; seed < 8; ++seed) {
        Mt19937 rng(seed);
        Mt19937 copy(seed);
        const int32_t drawn = draw_subset(2, 1, copy)[0];
        seen[drawn] = true;
        const Tree tree = grow(leaning_data(), s, rng);
        ASSERT_EQ(tree.nodes.size(), 3u);
        if (drawn == 0) {
            EXPECT_EQ(tree.nodes[0].coef, (std::vector<double>{1.0, 0.0})) << seed;
        } else {
            EXPECT_NE(tree.nodes[0].coef[0], 1.0) << seed;
        }
    }
    EXPECT_TRUE(seen[0] && seen[1]);
}

TEST(GrowTree, HybridModesKeepSefrOnEqualGain) {
    // One feature with rows in ascending order: the SEFR projection is the feature times a
    // positive coefficient, and both searches sum the same exact values in the same order.
    const Data data({0, 1, 2, 3}, 1, {-1, -1, 1, 1});
    const double sefr_coef = (5.0 / 6 - 1.0 / 6) / (1.0 + 1e-7) / 3;
    for (const SplitMode mode : {SplitMode::hybrid, SplitMode::hybrid_sampled}) {
        Settings s;
        s.max_depth = 1;
        s.mode = mode;
        const Tree tree = grow(data, s);
        ASSERT_EQ(tree.nodes.size(), 3u);
        EXPECT_NEAR(tree.nodes[0].coef[0], sefr_coef, 1e-12);
        EXPECT_NEAR(tree.nodes[0].bias, -1.5 * sefr_coef, 1e-12);
    }
}

TEST(GrowTree, NotANumberRowsEndInTheRightChild) {
    // SEFR gets no direction from the NaN rows; the axis cut 0 | 1 keeps them on the right.
    const Data data({kNaN, 0, 1, kNaN}, 1, {5, -1, 1, 5});
    Settings s;
    s.max_depth = 1;
    s.mode = SplitMode::axis_fallback;
    const Tree tree = grow(data, s);
    ASSERT_EQ(tree.nodes.size(), 3u);
    EXPECT_EQ(tree.nodes[0].coef, std::vector<double>{1.0});
    EXPECT_EQ(tree.nodes[0].bias, -0.5);
    EXPECT_EQ(tree.nodes[1].value, newton(-1, 1));
    EXPECT_EQ(tree.nodes[2].value, newton(11, 3));
}

TEST(GrowTree, PartitionTooSmallForMinSamplesLeafGivesALeaf) {
    // Subnormal values: SEFR's coefficient overflows and is dropped, and the axis midpoint
    // of 3 and 4 (in units of the smallest subnormal) rounds up onto 4, so the cut
    // 2, 3 | 4, 5 partitions as 2, 3, 4 | 5.
    const double u = std::numeric_limits<double>::denorm_min();
    const Data data({2 * u, 3 * u, 4 * u, 5 * u}, 1, {-1, -1, 1, 1});
    Settings s;
    s.max_depth = 1;
    s.mode = SplitMode::axis_fallback;
    s.min_samples_leaf = 1;
    const Tree tree = grow(data, s);
    ASSERT_EQ(tree.nodes.size(), 3u);
    EXPECT_EQ(tree.nodes[0].bias, -4 * u);
    EXPECT_EQ(tree.nodes[2].value, newton(1, 1));
    s.min_samples_leaf = 2;
    EXPECT_EQ(grow(data, s).nodes.size(), 1u);
}

TEST(GrowTree, EmptyChildGivesALeafEvenWithoutAMinimumLeafSize) {
    // The midpoint of 1 and 2 subnormal units rounds onto 2: every row goes left.
    const double u = std::numeric_limits<double>::denorm_min();
    const Data data({u, 2 * u}, 1, {-1, 1});
    Settings s;
    s.mode = SplitMode::axis_fallback;
    s.min_samples_leaf = 0;
    EXPECT_EQ(grow(data, s).nodes.size(), 1u);
}

TEST(GrowTree, FarThresholdsAreStoredClampedAfterPartitioningAtTheRealOne) {
    for (const double centre : {5e6, -5e6}) {
        const Data data({centre - 1, centre + 1}, 1, {-1, 1});
        Settings s;
        s.mode = SplitMode::sefr_only;
        const Tree tree = grow(data, s);
        ASSERT_EQ(tree.nodes.size(), 3u);
        EXPECT_EQ(tree.nodes[0].bias, centre > 0 ? -1e6 : 1e6);
        EXPECT_EQ(tree.nodes[1].value, newton(-1, 1));
        EXPECT_EQ(tree.nodes[2].value, newton(1, 1));
    }
}

struct BiasCase {
    double threshold;
    double bias;
};

class SplitBias : public ::testing::TestWithParam<BiasCase> {};

TEST_P(SplitBias, IsMinusTheThresholdWithinAMillion) {
    EXPECT_EQ(split_bias(GetParam().threshold), GetParam().bias);
}

INSTANTIATE_TEST_SUITE_P(
    GrowTree, SplitBias,
    ::testing::Values(BiasCase{3.0, -3.0}, BiasCase{-2.5, 2.5}, BiasCase{5e6, -1e6},
                      BiasCase{-5e6, 1e6}, BiasCase{1e6, -1e6}, BiasCase{-1e6, 1e6},
                      BiasCase{std::numeric_limits<double>::infinity(), -1e6},
                      BiasCase{-std::numeric_limits<double>::infinity(), 1e6},
                      BiasCase{kNaN, 1e6}));

// Two identical features: whichever one is sampled, every node splits as on one feature.
// The root and its two children reach the split-mode step; the depth-2 nodes do not.
Data twin_feature_data() {
    const Data one = depth_two_data();
    std::vector<double> X;
    for (const double x : one.X) X.insert(X.end(), {x, x});
    return Data(X, 2, one.g);
}

TEST(GrowTree, HybridSampledDrawsOncePerNodeThatReachesTheSplitStep) {
    // With two features every draw is one shuffle of two entries: exactly one output.
    Settings s;
    s.max_depth = 2;
    s.mode = SplitMode::hybrid_sampled;
    const Mt19937 start(17);
    Mt19937 rng = start;
    EXPECT_EQ(grow(twin_feature_data(), s, rng).nodes.size(), 7u);
    EXPECT_EQ(outputs_taken(start, rng, 20), 3);
}

struct LeafDrawCase {
    const char* name;
    Data data;
    Settings settings;
    int64_t draws;
};

TEST(GrowTree, HybridSampledDrawsAtSplitStepLeavesButNotAtEarlierLeaves) {
    const Data mixed({0, 0, 1, 1, 2, 2}, 2, {-1, 1, 1});
    Settings s;
    s.mode = SplitMode::hybrid_sampled;
    Settings wide = s;
    wide.min_samples_leaf = 2;  // three rows cannot make two children of two
    Settings shallow = s;
    shallow.max_depth = 0;
    Settings large_split = s;
    large_split.min_samples_split = 4;
    Data weightless = mixed;
    weightless.w = {0, 0, 0};
    const LeafDrawCase cases[] = {
        {"no_informative_feature", Data({1, 1, 1, 1, 1, 1}, 2, {-1, 1, 1}), s, 1},
        {"too_small_for_a_threshold", mixed, wide, 1},
        {"no_features_draws_an_empty_shuffle", Data({}, 0, {-1, 1, 1}), s, 0},
        {"too_deep", mixed, shallow, 0},
        {"too_few_rows", mixed, large_split, 0},
        {"one_gradient_sign", Data({0, 0, 1, 1, 2, 2}, 2, {1, 1, 1}), s, 0},
        {"negligible_gradient_mass", weightless, s, 0},
    };
    for (const LeafDrawCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Mt19937 start(4);
        Mt19937 rng = start;
        EXPECT_EQ(grow(c.data, c.settings, rng).nodes.size(), 1u);
        EXPECT_EQ(outputs_taken(start, rng, 20), c.draws);
    }
}

TEST(GrowTree, OtherModesNeverDraw) {
    for (const SplitMode mode :
         {SplitMode::sefr_only, SplitMode::axis_fallback, SplitMode::hybrid}) {
        Settings s;
        s.max_depth = 2;
        s.mode = mode;
        const Mt19937 start(17);
        Mt19937 rng = start;
        grow(twin_feature_data(), s, rng);
        EXPECT_EQ(outputs_taken(start, rng, 20), 0);
    }
}

TEST(GrowTree, LeavesUseTheHessiansTheLossHandsOver) {
    // max_depth 0: one leaf over hessians 0.25 and 0.16.
    Data data({0, 1}, 1, {0.5, 0.2});
    data.h = {0.25, 0.16};
    Settings s;
    s.max_depth = 0;
    s.constant_hessian = false;
    s.reg_lambda = 1.0;
    const Tree tree = grow(data, s);
    EXPECT_DOUBLE_EQ(tree.nodes[0].value, 0.7 / (0.41 + 1.0 + 1e-10));
}

SplitRules leaf_rules(double reg_lambda, std::optional<double> leaf_limit) {
    SplitRules rules;
    rules.reg_lambda = reg_lambda;
    rules.leaf_limit = leaf_limit;
    return rules;
}

TEST(MakeLeaf, WithoutALimitTheNewtonStepIsNeverClamped) {
    // Three rows of gradients 100, 60, -40, weights 1, 2, 1 and unit hessians.
    TreeNode node;
    make_leaf(node, NodeTotals{180.0, 4.0}, leaf_rules(1.0, std::nullopt));
    EXPECT_TRUE(node.is_leaf);
    EXPECT_DOUBLE_EQ(node.value, 180.0 / (4.0 + 1.0 + 1e-10));
    EXPECT_TRUE(node.coef.empty());
    EXPECT_EQ(node.left, -1);
    EXPECT_EQ(node.right, -1);
}

struct ClampCase {
    double g;
    double value;
};

class LimitedLeaf : public ::testing::TestWithParam<ClampCase> {};

TEST_P(LimitedLeaf, StepIsClampedToTheLimit) {
    NodeStats stats;
    stats.g = {GetParam().g, GetParam().g};
    stats.w = {1.0, 1.0};
    stats.h = {0.25, 0.25};
    TreeNode node;
    make_leaf(node, node_totals(stats), leaf_rules(0.0, 20.0));
    EXPECT_DOUBLE_EQ(node.value, GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(MakeLeaf, LimitedLeaf,
                         ::testing::Values(ClampCase{0.5, 1.0 / (0.5 + 1e-10)},
                                           ClampCase{-0.5, -1.0 / (0.5 + 1e-10)},
                                           ClampCase{30.0, 20.0}, ClampCase{-30.0, -20.0},
                                           ClampCase{kNaN, 20.0}));

TEST(MakeLeaf, SumsAreFusedDotProducts) {
    // Values for which one rounding per position differs from rounding product and sum.
    NodeStats stats;
    stats.g = {-1.0, 3.0};
    stats.w = {1.0, 0.3};
    const double h = (1.0 - 0.1) * 0.1;
    stats.h = {h, h};
    const double fused_g = std::fma(0.3, 3.0, std::fma(1.0, -1.0, 0.0));
    const double fused_h = std::fma(0.3, h, std::fma(1.0, h, 0.0));
    ASSERT_NE(fused_g, -1.0 + 0.3 * 3.0);
    ASSERT_NE(fused_h, h + 0.3 * h);
    TreeNode node;
    make_leaf(node, node_totals(stats), leaf_rules(0.0, 20.0));
    EXPECT_EQ(node.value, fused_g / ((fused_h + 0.0) + 1e-10));
}

TEST(NodeStats, GathersByRowAndTakesAConstantHessianWithoutReadingIt) {
    const std::vector<double> g = {1, 2, 3, 4};
    const std::vector<double> w = {5, 6, 7, 8};
    const std::vector<double> h = {0.5, 0.25, kNaN, 0.125};
    const std::vector<int32_t> rows = {3, 0, 2, 1};
    NodeStats read;
    gather_node_stats(NewtonStats{g.data(), h.data(), w.data(), false}, rows.data(), 4, read,
                      one_thread());
    EXPECT_EQ(read.g, (std::vector<double>{4, 1, 3, 2}));
    EXPECT_EQ(read.w, (std::vector<double>{8, 5, 7, 6}));
    EXPECT_EQ(read.h[0], 0.125);
    EXPECT_EQ(read.h[1], 0.5);
    EXPECT_TRUE(std::isnan(read.h[2]));
    EXPECT_EQ(read.h[3], 0.25);
    NodeStats constant = read;  // a reused record takes the new size and values
    gather_node_stats(NewtonStats{g.data(), nullptr, w.data(), true}, rows.data(), 3, constant,
                      one_thread());
    EXPECT_EQ(constant.h, (std::vector<double>{1, 1, 1}));
    EXPECT_EQ(constant.g, (std::vector<double>{4, 1, 3}));
}

// Rows of mixed kinds for the growers below: ties, a not-a-number value, signed zeros, and
// inexact gradients and weights so that the order of every sum shows in the result.
Data mixed_data(int32_t n) {
    std::vector<double> X;
    std::vector<double> g;
    for (int32_t i = 0; i < n; ++i) {
        X.insert(X.end(), {double(i % 4), std::sin(1.7 * i), (i % 3 == 0 ? -0.0 : 0.0) + (i % 2),
                           i % 11 == 5 ? kNaN : std::cos(0.3 * i) * 3});
        g.push_back(std::sin(2.3 * i + 0.4) + 0.1 * (i % 5));
    }
    Data data(X, 4, g);
    for (int32_t i = 0; i < n; ++i) {
        data.w[i] = 0.25 + 0.1 * (i % 7);
        const double p = 0.2 + 0.05 * (i % 9);
        data.h[i] = (1.0 - p) * p;
    }
    return data;
}

bool same_tree(const Tree& a, const Tree& b) {
    if (a.root != b.root || a.nodes.size() != b.nodes.size()) return false;
    for (std::size_t k = 0; k < a.nodes.size(); ++k) {
        const TreeNode& x = a.nodes[k];
        const TreeNode& y = b.nodes[k];
        if (x.is_leaf != y.is_leaf || x.left != y.left || x.right != y.right ||
            std::memcmp(&x.value, &y.value, sizeof x.value) != 0 ||
            std::memcmp(&x.bias, &y.bias, sizeof x.bias) != 0 || x.coef != y.coef) {
            return false;
        }
    }
    return true;
}

// Row lists as the drivers pass them: all rows, a draw of fewer rows, and a longer list with
// repeated rows.
std::vector<std::vector<int32_t>> row_lists(int32_t n, Mt19937& rng) {
    std::vector<int32_t> repeated = draw_subset(n, n / 2, rng);
    const std::vector<int32_t> more = draw_subset(n, n / 3, rng);
    repeated.insert(repeated.end(), more.begin(), more.end());
    return {std::vector<int32_t>(Data(std::vector<double>(n), 1, std::vector<double>(n)).all_rows()),
            draw_subset(n, n * 2 / 3, rng), repeated, draw_subset(n, 5, rng)};
}

TEST(TreeGrower, AGrowerKeptAcrossTreesGrowsWhatAFreshOneGrows) {
    const Data data = mixed_data(120);
    for (const SplitMode mode : {SplitMode::sefr_only, SplitMode::axis_fallback,
                                 SplitMode::hybrid_sampled, SplitMode::hybrid}) {
        for (const bool constant : {true, false}) {
            Settings s;
            s.mode = mode;
            s.constant_hessian = constant;
            s.min_samples_leaf = 3;
            ThreadPool pool(1);
            ExactGrower kept(data, s, pool);
            Mt19937 draws(5);
            Mt19937 rng_kept(9);
            Mt19937 rng_fresh(9);
            for (const std::vector<int32_t>& rows : row_lists(120, draws)) {
                const Tree a = kept.grow(data.stats(constant), rows, rng_kept);
                const Tree b = grow(data, s, rng_fresh, rows);
                if (rows.size() > 10) {
                    EXPECT_GT(a.nodes.size(), 1u);  // the data splits
                }
                EXPECT_TRUE(same_tree(a, b)) << int(mode) << " " << constant << " " << rows.size();
            }
        }
    }
}

// Nodes large enough that every step of the learner is shared out among the threads.
TEST(TreeGrower, EveryThreadCountGrowsTheTreesOfOneThread) {
    const int32_t n = 150000;
    const Data data = mixed_data(n);
    for (const SplitMode mode : {SplitMode::sefr_only, SplitMode::hybrid_sampled,
                                 SplitMode::hybrid}) {
        for (const bool constant : {true, false}) {
            Settings s;
            s.mode = mode;
            s.constant_hessian = constant;
            s.max_depth = 4;
            std::vector<Tree> expected;
            for (const int32_t threads : {1, 2, 3, 8}) {
                ThreadPool pool(threads);
                ExactGrower exact(data, s, pool);
                Mt19937 draws(8);
                Mt19937 rng(13);
                // All rows, then a draw of fewer: the tree's own sorts.
                const std::vector<int32_t> rows[] = {data.all_rows(), draw_subset(n, n / 2, draws)};
                for (int32_t t = 0; t < 2; ++t) {
                    const Tree tree = exact.grow(data.stats(constant), rows[t], rng);
                    if (threads == 1) {
                        EXPECT_GT(tree.nodes.size(), 7u);
                        expected.push_back(tree);
                    } else {
                        EXPECT_TRUE(same_tree(tree, expected[t]))
                            << int(mode) << " " << constant << " " << threads << " " << t;
                    }
                }
            }
        }
    }
}

TEST(TreeGrower, ATreeDependsOnlyOnTheRowsInListOrder) {
    // Growing from a drawn row list must equal growing from a copy of the training set laid
    // out in that list's order: ties are then summed in draw order, not row order.
    const Data data = mixed_data(90);
    for (const SplitMode mode : {SplitMode::axis_fallback, SplitMode::hybrid_sampled,
                                 SplitMode::hybrid, SplitMode::sefr_only}) {
        Settings s;
        s.mode = mode;
        s.constant_hessian = false;
        s.min_samples_leaf = 2;
        Mt19937 draws(3);
        for (const std::vector<int32_t>& rows : row_lists(90, draws)) {
            Data laid_out({}, data.d, {});
            for (const int32_t r : rows) {
                laid_out.X.insert(laid_out.X.end(), data.X.begin() + r * data.d,
                                  data.X.begin() + (r + 1) * data.d);
                laid_out.g.push_back(data.g[r]);
                laid_out.w.push_back(data.w[r]);
                laid_out.h.push_back(data.h[r]);
            }
            Mt19937 rng_drawn(21);
            Mt19937 rng_laid(21);
            const Tree drawn = grow(data, s, rng_drawn, rows);
            const Tree laid = grow(laid_out, s, rng_laid);
            EXPECT_TRUE(same_tree(drawn, laid)) << int(mode) << " " << rows.size();
            EXPECT_EQ(rng_drawn(), rng_laid());
        }
    }
}

}  // namespace
}  // namespace vantrel
