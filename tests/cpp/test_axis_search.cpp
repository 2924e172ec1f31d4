#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "core/learner/axis_search.h"
#include "node_fixtures.h"

namespace vantrel {
namespace {

const double kInf = std::numeric_limits<double>::infinity();

// What the learner hands axis_search for a node of X's rows: X, the node's rows
// sorted by each feature (by the reference sort, in node order), per-row products and the
// node totals.
struct AxisNode {
    std::vector<double> X;
    int32_t d;
    std::vector<int32_t> rows;
    std::vector<int32_t> sorted;
    std::vector<RowProducts> products;
    int32_t n;
    NodeStats stats;
    NodePrep prep;  // not read by the axis search
    NodeTotals totals;

    AxisNode(const std::vector<double>& X, int32_t d, const std::vector<int32_t>& rows,
             const NodeStats& stats)
        : X(X), d(d), rows(rows), n(static_cast<int32_t>(rows.size())), stats(stats),
          totals(node_totals(stats)) {
        products.resize(d > 0 ? X.size() / d : 0);
        for (int32_t i = 0; i < n; ++i) {
            products[rows[i]] = RowProducts{stats.w[i] * stats.g[i], stats.w[i] * stats.h[i]};
        }
        for (int32_t f = 0; f < d; ++f) {
            std::vector<double> key(n);
            for (int32_t i = 0; i < n; ++i) key[i] = X[std::size_t(rows[i]) * d + f];
            for (const int32_t i : reference_order(key)) sorted.push_back(rows[i]);
        }
    }

    SplitCandidate search(const std::vector<int32_t>& features, int32_t min_samples_leaf) const {
        ScanWorkspace work;
        const SortedRows by_feature{sorted.data(), std::size_t(n), 0};
        const NodeView node{X.data(), d, rows.data(), n, by_feature, products.data(),
                            stats,    prep, totals};
        SplitRules rules;
        rules.min_samples_leaf = min_samples_leaf;
        return axis_search(node, features, rules, work, one_thread());
    }
};

SplitCandidate search(const std::vector<double>& X, int32_t d, const NodeStats& stats,
                      const std::vector<int32_t>& features, int32_t min_samples_leaf = 1) {
    const std::vector<int32_t> rows = first_rows(static_cast<int32_t>(stats.g.size()));
    return AxisNode(X, d, rows, stats).search(features, min_samples_leaf);
}

void expect_none(const SplitCandidate& c) {
    EXPECT_EQ(c.feature, -1);
    EXPECT_EQ(c.threshold, 0.0);
}

// Three features over four rows: 0 is constant, 1 separates the signs, 2 is weaker.
const std::vector<double> kX = {
    7, 1, 1,  //
    7, 2, 2,  //
    7, 3, 1,  //
    7, 4, 3,  //
};
const NodeStats kStats = stats_of({-2, -2, 2, 2});

TEST(AxisSearch, FindsTheBestFeatureAndMidpoint) {
    const SplitCandidate c = search(kX, 3, kStats, {0, 1, 2});
    EXPECT_EQ(c.feature, 1);
    EXPECT_EQ(c.threshold, 2.5);
    EXPECT_NEAR(c.gain, 16.0 / 2 + 16.0 / 2, 1e-9);
}

TEST(AxisSearch, OnlyListedFeaturesAreSearched) {
    const SplitCandidate c = search(kX, 3, kStats, {2, 0});
    EXPECT_EQ(c.feature, 2);
    // Feature 2 sorted: 1 (g -2), 1 (g 2), 2 (g -2), 3 (g 2); the tied ones stay together,
    // so the best cut is 1, 1, 2 | 3.
    EXPECT_EQ(c.threshold, 2.5);
    EXPECT_NEAR(c.gain, 4.0 / 3 + 4.0 / 1, 1e-9);
}

TEST(AxisSearch, ConstantFeaturesOrAnEmptyListGiveNoSplit) {
    expect_none(search(kX, 3, kStats, {0}));
    expect_none(search(kX, 3, kStats, {}));
}

TEST(AxisSearch, EqualGainsKeepTheFeatureListedFirst) {
    // Features 0 and 1 are identical.
    const std::vector<double> X = {1, 1, 2, 2, 3, 3, 4, 4};
    EXPECT_EQ(search(X, 2, kStats, {0, 1}).feature, 0);
    EXPECT_EQ(search(X, 2, kStats, {1, 0}).feature, 1);
}

TEST(AxisSearch, NonPositiveBestGainGivesNoSplit) {
    const SplitCandidate c = search(kX, 3, stats_of({1, 1, 1, 1}), {1, 2});
    expect_none(c);
    EXPECT_LE(c.gain, 0.0);
}

TEST(AxisSearch, MinimumLeafSizeBoundsTheNode) {
    // x = 0..19 with the sign flipping after row 2; msl = 10 allows only the 10 | 10 cut.
    std::vector<double> X(20);
    std::iota(X.begin(), X.end(), 0.0);
    std::vector<double> g(20, 1.0);
    g[0] = g[1] = g[2] = -5.0;
    EXPECT_EQ(search(X, 1, stats_of(g), {0}, 1).threshold, 2.5);
    const SplitCandidate ten = search(X, 1, stats_of(g), {0}, 10);
    EXPECT_EQ(ten.feature, 0);
    EXPECT_EQ(ten.threshold, 9.5);

    X.pop_back();
    g.pop_back();
    const SplitCandidate small = search(X, 1, stats_of(g), {0}, 10);
    expect_none(small);
    EXPECT_EQ(small.gain, -kInf);
}

TEST(AxisSearch, SingleFeatureUsesTheRowsInNodeOrder) {
    // The node holds rows 3, 0, 2 of X: values 4, 1, 3 with gradients 1, -1, 1.
    const std::vector<double> X = {1, 2, 3, 4};
    NodeStats stats = stats_of({1, -1, 1});
    const SplitCandidate c = AxisNode(X, 1, {3, 0, 2}, stats).search({0}, 1);
    EXPECT_EQ(c.feature, 0);
    EXPECT_EQ(c.threshold, 2.0);
}

TEST(AxisSearch, TiesAreSummedInNodeOrder) {
    // The node holds rows 2, 0, 1 (one shared value) and then 3, 4. The cuts after the tied
    // block sum its products, whose total depends on the order of the additions.
    const std::vector<double> X = {1, 1, 1, 2, 3};
    const std::vector<int32_t> rows = {2, 0, 1, 3, 4};
    NodeStats node = stats_of({0.1, 0.7, -0.3, -0.2, 0.9});
    node.w = {0.3, 0.7, 1.1, 0.9, 1.3};
    const std::vector<double> key = {1, 1, 1, 2, 3};  // by position in the node
    ScanWorkspace work;
    const SplitCandidate in_node_order =
        scan_thresholds(key.data(), node, 0.0, 1, node_totals(node), work, one_thread());
    NodeStats swapped = node;  // the tied block in another order
    std::swap(swapped.g[0], swapped.g[2]);
    std::swap(swapped.w[0], swapped.w[2]);
    ASSERT_NE(scan_thresholds(key.data(), swapped, 0.0, 1, node_totals(node), work, one_thread()).gain,
              in_node_order.gain);
    const SplitCandidate c = AxisNode(X, 1, rows, node).search({0}, 1);
    EXPECT_EQ(c.gain, in_node_order.gain);
    EXPECT_EQ(c.threshold, in_node_order.threshold);
}

TEST(AxisSearch, NodeTotalsAreFusedSumsInRowOrder) {
    // Inexact products, for which the gain changes when either total is summed another way.
    const std::vector<double> X = {3, 1, 2};
    NodeStats stats = stats_of({0.1, 0.1, -0.2});
    stats.w = {0.3, 1.1, 0.7};
    stats.h = {0.21, 0.21, 0.16};
    NodeTotals fused;
    NodeTotals plain;
    for (int i = 0; i < 3; ++i) {
        fused.g = std::fma(stats.w[i], stats.g[i], fused.g);
        fused.h = std::fma(stats.w[i], stats.h[i], fused.h);
        plain.g += stats.w[i] * stats.g[i];
        plain.h += stats.w[i] * stats.h[i];
    }
    ScanWorkspace work(3);
    auto gain_with = [&](const std::optional<NodeTotals>& totals) {
        return scan_thresholds(X.data(), stats, 0.0, 1, totals, work, one_thread()).gain;
    };
    const double expected = gain_with(fused);
    ASSERT_NE(expected, gain_with(std::nullopt));
    ASSERT_NE(expected, gain_with(NodeTotals{plain.g, fused.h}));
    ASSERT_NE(expected, gain_with(NodeTotals{fused.g, plain.h}));
    EXPECT_EQ(node_totals(stats).g, fused.g);
    EXPECT_EQ(node_totals(stats).h, fused.h);
    EXPECT_EQ(search(X, 1, stats, {0}).gain, expected);
}

}  // namespace
}  // namespace vantrel
