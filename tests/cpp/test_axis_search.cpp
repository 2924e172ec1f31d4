#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "core/axis_search.h"
#include "node_fixtures.h"

namespace vantrel {
namespace {

const double kInf = std::numeric_limits<double>::infinity();

SplitCandidate search(const std::vector<double>& X, int32_t d, const NodeStats& stats,
                      const std::vector<int32_t>& features, int32_t min_samples_leaf = 1) {
    const std::vector<int32_t> rows = first_rows(static_cast<int32_t>(stats.g.size()));
    return axis_search(X.data(), d, rows, stats, features, 0.0, min_samples_leaf);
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
    const SplitCandidate c = axis_search(X.data(), 1, {3, 0, 2}, stats, {0}, 0.0, 1);
    EXPECT_EQ(c.feature, 0);
    EXPECT_EQ(c.threshold, 2.0);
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
        return scan_thresholds(X.data(), stats, 0.0, 1, totals, work).gain;
    };
    const double expected = gain_with(fused);
    ASSERT_NE(expected, gain_with(std::nullopt));
    ASSERT_NE(expected, gain_with(NodeTotals{plain.g, fused.h}));
    ASSERT_NE(expected, gain_with(NodeTotals{fused.g, plain.h}));
    EXPECT_EQ(search(X, 1, stats, {0}).gain, expected);
}

}  // namespace
}  // namespace vantrel
