#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/node_prep.h"
#include "core/sefr_split.h"
#include "node_fixtures.h"

namespace vantrel {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Runs node preparation and the SEFR step over the given rows of X.
struct Sefr {
    std::vector<double> coef;
    std::vector<double> proj;
    SplitCandidate candidate;

    Sefr(const std::vector<double>& X, int32_t d, const NodeStats& stats,
         const std::vector<int32_t>& rows, int32_t min_samples_leaf = 1)
        : coef(d, 0.0), proj(rows.size(), 0.0) {
        const std::optional<NodePrep> prep = prepare_node(stats, X.data(), d, rows);
        EXPECT_TRUE(prep.has_value());
        if (prep) {
            candidate = sefr_split(stats, *prep, X.data(), d, rows, 0.0, min_samples_leaf, coef,
                                   proj);
        }
    }
};

TEST(NodePrep, WeightsLabelsAndRanges) {
    // Two features, three rows; the NaN in feature 1 is ignored by the ranges.
    const std::vector<double> X = {1.0, 7.0, -2.0, kNaN, 4.0, 5.0};
    const NodeStats stats = stats_of({-1.0, 0.0, 3.0}, {2.0, 1.0, 1.0});
    const std::optional<NodePrep> prep = prepare_node(stats, X.data(), 2, first_rows(3));
    ASSERT_TRUE(prep.has_value());
    EXPECT_EQ(prep->weight, (std::vector<double>{0.4, 0.0, 0.6}));  // |g| w over 5
    EXPECT_EQ(prep->label, (std::vector<int32_t>{0, 0, 1}));
    EXPECT_EQ(prep->feature_min, (std::vector<double>{-2.0, 5.0}));
    EXPECT_EQ(prep->feature_max, (std::vector<double>{4.0, 7.0}));
    EXPECT_EQ(prep->informative, (std::vector<uint8_t>{1, 1}));
    EXPECT_TRUE(prep->any_informative);
}

TEST(NodePrep, NotANumberGradientIsClassZeroAndDoesNotStopTheNode) {
    const std::vector<double> X = {1.0, 2.0};
    const std::optional<NodePrep> prep =
        prepare_node(stats_of({kNaN, 1.0}), X.data(), 1, first_rows(2));
    ASSERT_TRUE(prep.has_value());
    EXPECT_EQ(prep->label, (std::vector<int32_t>{0, 1}));
}

TEST(NodePrep, NegligibleGradientMassIsRefused) {
    const std::vector<double> X = {1.0, 2.0};
    EXPECT_FALSE(prepare_node(stats_of({-4e-16, 6e-16}), X.data(), 1, first_rows(2)));
    EXPECT_FALSE(prepare_node(stats_of({-1.0, 1.0}, {0.0, 0.0}), X.data(), 1, first_rows(2)));
    EXPECT_TRUE(prepare_node(stats_of({-4e-16, 7e-16}), X.data(), 1, first_rows(2)));
}

TEST(NodePrep, FeatureConstantOverTheNodeIsNotInformative) {
    // Feature 0 varies only in row 2, which is not in the node.
    const std::vector<double> X = {3.0, 0.0, 3.0, 1.0, 9.0, 2.0};
    const std::optional<NodePrep> prep =
        prepare_node(stats_of({-1.0, 1.0}), X.data(), 2, {0, 1});
    ASSERT_TRUE(prep.has_value());
    EXPECT_EQ(prep->informative, (std::vector<uint8_t>{0, 1}));
}

TEST(SefrSplit, CoefficientOfOneFeatureByHand) {
    // a = 1/4 each; scaled x = 0, 1/3, 2/3, 1; class means 1/6 (g < 0) and 5/6 (g > 0).
    const std::vector<double> X = {0, 1, 2, 3};
    const Sefr sefr(X, 1, stats_of({-1, -1, 1, 1}), first_rows(4));
    const double s = (5.0 / 6 - 1.0 / 6) / (1.0 + 1e-7);
    EXPECT_NEAR(sefr.coef[0], s / 3, 1e-12);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(sefr.proj[i], X[i] * sefr.coef[0]);
    EXPECT_NEAR(sefr.candidate.threshold, 1.5 * sefr.coef[0], 1e-12);
    EXPECT_NEAR(sefr.candidate.gain, 4.0 / 2 + 4.0 / 2, 1e-9);
    EXPECT_EQ(sefr.candidate.feature, -1);
}

TEST(SefrSplit, ConstantFeatureGetsZeroAndTheSignFollowsTheClassMeans) {
    // Feature 0 is constant over the node (it varies in row 4, outside it); feature 1 is
    // higher where g > 0, then lower once the gradients flip.
    const std::vector<double> X = {5, 1, 5, 2, 5, 8, 5, 9, -7, 0};
    const std::vector<int32_t> rows = first_rows(4);
    const Sefr up(X, 2, stats_of({-1, -1, 1, 1}), rows);
    EXPECT_EQ(up.coef[0], 0.0);
    EXPECT_GT(up.coef[1], 0.0);
    const Sefr down(X, 2, stats_of({1, 1, -1, -1}), rows);
    EXPECT_EQ(down.coef[0], 0.0);
    EXPECT_LT(down.coef[1], 0.0);
}

TEST(SefrSplit, LargeCoefficientsAreClampedToTenThousand) {
    // A range of 1e-5 would give a coefficient near 1e5.
    const std::vector<double> X = {0.0, 1e-5};
    EXPECT_EQ(Sefr(X, 1, stats_of({-1, 1}), first_rows(2)).coef[0], 10000.0);
    EXPECT_EQ(Sefr(X, 1, stats_of({1, -1}), first_rows(2)).coef[0], -10000.0);
}

TEST(SefrSplit, InfiniteCoefficientBecomesZero) {
    // The smallest subnormal range makes the back-scaled coefficient overflow.
    const std::vector<double> X = {0.0, std::numeric_limits<double>::denorm_min()};
    const Sefr sefr(X, 1, stats_of({-1, 1}), first_rows(2));
    EXPECT_EQ(sefr.coef[0], 0.0);
    // Every projection is then 0, and equal keys are never separated.
    EXPECT_EQ(sefr.candidate.gain, -kInf);
    EXPECT_TRUE(std::isnan(sefr.candidate.threshold));
}

TEST(SefrSplit, ClassWithoutPositiveWeightGivesNoCandidate) {
    // Both gradient signs are present, but the negative rows weigh nothing in total.
    const std::vector<double> X = {0, 1, 2, 3};
    for (const std::vector<double>& w :
         {std::vector<double>{1, 1, 0, 0}, std::vector<double>{1, 1, 1, -1}}) {
        const Sefr sefr(X, 1, stats_of({1, 2, -1, -3}, w), first_rows(4));
        EXPECT_EQ(sefr.candidate.gain, -kInf);
        EXPECT_TRUE(std::isnan(sefr.candidate.threshold));
    }
}

TEST(SefrSplit, TooFewRowsForTwoChildrenGiveNoCandidateButAHyperplane) {
    const std::vector<double> X = {0, 1, 2, 3, 4};
    const Sefr sefr(X, 1, stats_of({-1, -1, 1, 1, 1}), first_rows(5), 3);
    EXPECT_GT(sefr.coef[0], 0.0);
    EXPECT_EQ(sefr.proj[4], 4 * sefr.coef[0]);
    EXPECT_EQ(sefr.candidate.gain, -kInf);
    EXPECT_TRUE(std::isnan(sefr.candidate.threshold));
}

}  // namespace
}  // namespace vantrel
