#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/learner/split_search.h"
#include "node_fixtures.h"

namespace vantrel {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

SplitCandidate scan(const std::vector<double>& key, const NodeStats& stats, int32_t msl,
                    double reg_lambda = 0.0,
                    const std::optional<NodeTotals>& totals = std::nullopt) {
    ScanWorkspace work(key.size());
    return scan_thresholds(key.data(), stats, reg_lambda, msl, totals, work, one_thread());
}

TEST(SplitGain, RegularisedSecondOrderGain) {
    // GL = 3, HL = 2, G = 5, H = 6, lambda = 1: 9/3 + 4/5 - 25/7.
    const double p = (1.0 + 1e-12) + 6.0;
    EXPECT_NEAR(split_gain(3.0, 2.0, 5.0, 1.0, p), 3.0 + 0.8 - 25.0 / 7.0, 1e-11);
    // The right side's hessian is P - HL: 16/2 + 16/2 - 0 when the halves cancel.
    EXPECT_NEAR(split_gain(-4.0, 2.0, 0.0, 0.0, 1e-12 + 4.0), 16.0, 1e-9);
}

TEST(SplitGain, GuardsKeepEmptyHessiansFinite) {
    EXPECT_EQ(split_gain(0.0, 0.0, 0.0, 0.0, 1e-12), 0.0);
    // All hessian on the left but gradient on both sides: the right side divides by about
    // 2e-12 (P - HL plus its guard), giving roughly 1 / 2e-12.
    const double gain = split_gain(1.0, 2.0, 2.0, 0.0, 1e-12 + 2.0);
    EXPECT_TRUE(std::isfinite(gain));
    EXPECT_NEAR(gain, 5e11, 5e8);
}

TEST(ScanThresholds, PicksTheMidpointOfTheBestNeighbours) {
    // Unsorted keys: sorted order is 1, 2, 3, 4 with gradients -2, -2, 2, 2.
    const SplitCandidate c = scan({3.0, 1.0, 4.0, 2.0}, stats_of({2, -2, 2, -2}), 1);
    EXPECT_EQ(c.threshold, 2.5);
    EXPECT_NEAR(c.gain, 16.0 / 2 + 16.0 / 2, 1e-9);
    EXPECT_EQ(c.feature, -1);
}

TEST(ScanThresholds, EqualKeysAreNeverSeparated) {
    // Cutting between the first two rows would be best, but they share the key 1.
    const SplitCandidate c = scan({1.0, 1.0, 1.0, 2.0}, stats_of({-5, 5, 5, 5}), 1);
    EXPECT_EQ(c.threshold, 1.5);
    EXPECT_NEAR(c.gain, 25.0 / 3 + 25.0 / 1 - 100.0 / 4, 1e-9);
    EXPECT_TRUE(std::isnan(scan({2.0, 2.0, 2.0}, stats_of({-1, 1, 1}), 1).threshold));
}

TEST(ScanThresholds, TwiceTheMinimumLeafAllowsOnlyTheMiddleCut) {
    // The first row alone would be the best child, but msl = 2 leaves only 2 + 2.
    const NodeStats stats = stats_of({-3, 1, 1, 1});
    EXPECT_EQ(scan({1, 2, 3, 4}, stats, 1).threshold, 1.5);
    const SplitCandidate c = scan({1, 2, 3, 4}, stats, 2);
    EXPECT_EQ(c.threshold, 2.5);
    EXPECT_NEAR(c.gain, 4.0 / 2 + 4.0 / 2, 1e-9);
    const SplitCandidate none = scan({1, 2, 3, 4}, stats, 3);
    EXPECT_EQ(none.gain, -kInf);
    EXPECT_TRUE(std::isnan(none.threshold));
}

TEST(ScanThresholds, NonPositiveBestGainGivesNoThreshold) {
    // Equal gradients: no cut lowers the loss (the guards leave a tiny negative gain).
    const SplitCandidate c = scan({1, 2, 3, 4}, stats_of({1, 1, 1, 1}), 1);
    EXPECT_TRUE(std::isnan(c.threshold));
    EXPECT_LE(c.gain, 0.0);
    EXPECT_GT(c.gain, -1e-9);
}

TEST(ScanThresholds, EqualGainsKeepTheEarliestCut) {
    // The zero-weight second row adds nothing, so cutting before or after it ties exactly.
    NodeStats stats = stats_of({-1, 5, 1, 1});
    stats.w = {1, 0, 1, 1};
    EXPECT_EQ(scan({1, 2, 3, 4}, stats, 1).threshold, 1.5);
}

TEST(ScanThresholds, NotANumberKeysSortAfterAllNumbersAndStayRight) {
    // Sorted: 0 (g -1), 1 (g 1), then the two NaN rows (g 5). The only cut with strictly
    // increasing keys is 0 | 1, whose right side holds the NaN rows, as the partition sends
    // them: GL = -1 over one row, GR = 11 over three.
    const SplitCandidate c = scan({kNaN, 0.0, 1.0, kNaN}, stats_of({5, -1, 1, 5}), 1);
    EXPECT_EQ(c.threshold, 0.5);
    EXPECT_NEAR(c.gain, 1.0 + 121.0 / 3 - 100.0 / 4, 1e-9);
}

TEST(ScanThresholds, SumsInKeyOrderWithoutTotalsOrUsesTheGivenTotals) {
    const NodeStats stats = stats_of({-2, -2, 2, 2});
    const std::vector<double> key = {1, 2, 3, 4};
    const SplitCandidate own = scan(key, stats, 1);
    EXPECT_NEAR(own.gain, 16.0, 1e-9);
    // Totals as if the node had G = 4 over H = 4; the middle cut then gives
    // 16/2 + 64/2 - 16/4, ahead of 4/1 + 36/3 - 4 and 4/3 + 36/1 - 4.
    const SplitCandidate given = scan(key, stats, 1, 0.0, NodeTotals{4.0, 4.0});
    EXPECT_EQ(given.threshold, 2.5);
    EXPECT_NEAR(given.gain, 8.0 + 32.0 - 4.0, 1e-9);
}

TEST(ScanThresholds, LambdaShrinksTheGain) {
    // lambda = 2: 16/4 + 16/4 - 0.
    const SplitCandidate c = scan({1, 2, 3, 4}, stats_of({-2, -2, 2, 2}), 1, 2.0);
    EXPECT_EQ(c.threshold, 2.5);
    EXPECT_NEAR(c.gain, 8.0, 1e-9);
}

TEST(ScanThresholds, WeightsScaleGradientsAndHessians) {
    // Weight 3 on the first row: wg = -3, 1, 1, -2 and wh = 3, 1, 1, 1, so G = -3, H = 6.
    // Best is 1, 2, 3 | 4: GL = -1, HL = 5, giving 1/5 + 4/1 - 9/6 (unweighted it would be
    // 1/3 + 4/1 - 1/4).
    NodeStats stats = stats_of({-1, 1, 1, -2});
    stats.w = {3, 1, 1, 1};
    const SplitCandidate c = scan({1, 2, 3, 4}, stats, 1);
    EXPECT_EQ(c.threshold, 3.5);
    EXPECT_NEAR(c.gain, 0.2 + 4.0 - 1.5, 1e-9);
}

TEST(ScanThresholds, NonFiniteGainsAreSkipped) {
    // An infinite gradient makes every gain not a number: no candidate survives.
    const SplitCandidate c = scan({1, 2, 3}, stats_of({-1, kInf, 1}), 1);
    EXPECT_EQ(c.gain, -kInf);
    EXPECT_TRUE(std::isnan(c.threshold));
}

}  // namespace
}  // namespace vantrel
