#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/learner/node_prep.h"
#include "core/learner/sefr_split.h"
#include "core/kernels/row_dot.h"
#include "node_fixtures.h"

namespace vantrel {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Node preparation, with the ranges scanned over the rows, or empty when the node's gradient
// mass is negligible.
std::optional<NodePrep> prepare(const NodeStats& stats, const std::vector<double>& X, int32_t d,
                                const std::vector<int32_t>& rows) {
    NodePrep prep;
    if (!prepare_node(stats, prep, one_thread())) return std::nullopt;
    scan_ranges(X.data(), d, rows.data(), static_cast<int32_t>(rows.size()), prep);
    return prep;
}

// Runs node preparation and the SEFR step over the given rows of X.
struct Sefr {
    std::vector<double> coef;
    std::vector<double> proj;
    SplitCandidate candidate;

    Sefr(const std::vector<double>& X, int32_t d, const NodeStats& stats,
         const std::vector<int32_t>& rows, int32_t min_samples_leaf = 1)
        : coef(d, 0.0), proj(rows.size(), 0.0) {
        const std::optional<NodePrep> prep = prepare(stats, X, d, rows);
        EXPECT_TRUE(prep.has_value());
        if (prep) {
            SefrScratch scratch;
            const NodeView node{X.data(), d, rows.data(), static_cast<int32_t>(rows.size()),
                                SortedRows{nullptr, 0, 0}, nullptr, stats, *prep, NodeTotals{}};
            SplitRules rules;
            rules.min_samples_leaf = min_samples_leaf;
            candidate = sefr_split(node, rules, coef.data(), proj.data(), scratch, one_thread());
        }
    }
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(NodePrep, WeightsLabelsAndRanges) {
    // Two features, three rows; the NaN in feature 1 is ignored by the ranges.
    const std::vector<double> X = {1.0, 7.0, -2.0, kNaN, 4.0, 5.0};
    const NodeStats stats = stats_of({-1.0, 0.0, 3.0}, {2.0, 1.0, 1.0});
    const std::optional<NodePrep> prep = prepare(stats, X, 2, first_rows(3));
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
        prepare(stats_of({kNaN, 1.0}), X, 1, first_rows(2));
    ASSERT_TRUE(prep.has_value());
    EXPECT_EQ(prep->label, (std::vector<int32_t>{0, 1}));
}

TEST(NodePrep, NegligibleGradientMassIsRefused) {
    const std::vector<double> X = {1.0, 2.0};
    EXPECT_FALSE(prepare(stats_of({-4e-16, 6e-16}), X, 1, first_rows(2)));
    EXPECT_FALSE(prepare(stats_of({-1.0, 1.0}, {0.0, 0.0}), X, 1, first_rows(2)));
    EXPECT_TRUE(prepare(stats_of({-4e-16, 7e-16}), X, 1, first_rows(2)));
}

TEST(NodePrep, FeatureConstantOverTheNodeIsNotInformative) {
    // Feature 0 varies only in row 2, which is not in the node.
    const std::vector<double> X = {3.0, 0.0, 3.0, 1.0, 9.0, 2.0};
    const std::optional<NodePrep> prep =
        prepare(stats_of({-1.0, 1.0}), X, 2, {0, 1});
    ASSERT_TRUE(prep.has_value());
    EXPECT_EQ(prep->informative, (std::vector<uint8_t>{0, 1}));
}

// A feature column over the node's rows, with what a scan in node order finds as its range.
struct RangeCase {
    const char* name;
    std::vector<double> values;
};

TEST(NodePrep, SortedRangesEqualTheScanBitForBit) {
    const RangeCase cases[] = {
        {"plain", {3, -1, 2, 7, 7, 0.5}},
        {"zeros_of_both_signs_as_maximum", {-2, 0.0, -0.0, -1, 0.0}},
        {"negative_zero_first_as_maximum", {-0.0, -3, 0.0}},
        {"zeros_as_minimum", {0.0, 4, -0.0, 2}},
        {"negative_zero_first_as_minimum", {5, -0.0, 0.0}},
        {"only_zeros", {0.0, -0.0, 0.0}},
        {"not_a_number_ignored", {kNaN, 2, kNaN, -1, kNaN}},
        {"all_not_a_number", {kNaN, kNaN}},
        {"infinities", {kInf, 1, -kInf, kInf, -kInf}},
        {"one_row", {-0.0}},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t n = static_cast<int32_t>(c.values.size());
        // Rows of X in reverse, so that node order differs from row order; feature 1 is the
        // column, feature 0 a copy in another order.
        std::vector<int32_t> rows(n);
        std::vector<double> X(2 * n);
        for (int32_t i = 0; i < n; ++i) {
            rows[i] = n - 1 - i;
            X[2 * rows[i] + 1] = c.values[i];
            X[2 * rows[i]] = c.values[n - 1 - i];
        }
        std::vector<int32_t> sorted;
        for (int32_t f = 0; f < 2; ++f) {
            std::vector<double> key(n);
            for (int32_t i = 0; i < n; ++i) key[i] = X[2 * rows[i] + f];
            for (const int32_t i : reference_order(key)) sorted.push_back(rows[i]);
        }
        NodePrep scanned;
        scan_ranges(X.data(), 2, rows.data(), n, scanned);
        NodePrep read_off;
        sorted_ranges(X.data(), 2, SortedRows{sorted.data(), std::size_t(n), 0}, n, read_off);
        for (int32_t f = 0; f < 2; ++f) {
            EXPECT_TRUE(same_bits(scanned.feature_min[f], read_off.feature_min[f])) << f;
            EXPECT_TRUE(same_bits(scanned.feature_max[f], read_off.feature_max[f])) << f;
        }
        EXPECT_EQ(scanned.informative, read_off.informative);
        EXPECT_EQ(scanned.any_informative, read_off.any_informative);
    }
}

TEST(SefrSplit, ProjectionsInBlocksEqualOneDotProductPerRow) {
    // Inexact products in every term; row counts around the block size.
    const int32_t d = 3;
    const std::vector<double> coef = {0.1, -0.7, 1e-3};
    for (const int32_t n : {1, 3, 4, 5, 9}) {
        std::vector<double> X(n * d);
        for (int32_t i = 0; i < n * d; ++i) X[i] = 0.3 * (i + 1) - 1.1 * (i % 4);
        std::vector<int32_t> rows(n);
        for (int32_t i = 0; i < n; ++i) rows[i] = (i * 2) % n;  // repeats and another order
        std::vector<double> proj(n);
        project_rows(X.data(), d, rows.data(), n, coef.data(), proj.data());
        for (int32_t i = 0; i < n; ++i) {
            EXPECT_TRUE(same_bits(proj[i], row_dot(X.data() + rows[i] * d, coef.data(), d)))
                << "n " << n << " row " << i;
        }
    }
}

TEST(SefrSplit, CoefficientsAreTheFusedClassMeansOfEveryFeature) {
    // 37 features (more than one block of sums), some constant over the node, one with a
    // not-a-number value; the coefficients must equal a direct evaluation bit for bit.
    const int32_t d = 37;
    const int32_t n = 50;
    std::vector<double> X(n * d);
    std::vector<double> g(n);
    std::vector<double> w(n);
    for (int32_t i = 0; i < n; ++i) {
        g[i] = (i % 3 == 0 ? -1.0 : 1.0) * (0.1 + 0.37 * (i % 7));
        w[i] = 0.5 + 0.13 * (i % 5);
        for (int32_t j = 0; j < d; ++j) {
            X[i * d + j] = j % 5 == 4 ? 2.5 : std::sin(0.7 * i + 1.3 * j) * (j + 1);
        }
    }
    X[7 * d + 11] = kNaN;
    const NodeStats stats = stats_of(g, w);
    const Sefr sefr(X, d, stats, first_rows(n));

    const std::optional<NodePrep> prep = prepare(stats, X, d, first_rows(n));
    ASSERT_TRUE(prep.has_value());
    std::vector<double> sum1(d, 0.0);
    std::vector<double> sum0(d, 0.0);
    double mass1 = 0.0;
    double mass0 = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const bool positive = prep->label[i] == 1;
        (positive ? mass1 : mass0) += prep->weight[i];
        for (int32_t j = 0; j < d; ++j) {
            const double range = prep->feature_max[j] - prep->feature_min[j];
            const double z = prep->informative[j] ? (X[i * d + j] - prep->feature_min[j]) / range : 0.0;
            double& sum = positive ? sum1[j] : sum0[j];
            sum = std::fma(prep->weight[i], z, sum);
        }
    }
    for (int32_t j = 0; j < d; ++j) {
        const double m1 = sum1[j] / mass1;
        const double m0 = sum0[j] / mass0;
        double c = 0.0;
        if (prep->informative[j]) {
            c = ((m1 - m0) / ((m0 + m1) + 1e-7)) / (prep->feature_max[j] - prep->feature_min[j]);
        }
        if (!(std::fabs(c) <= std::numeric_limits<double>::max())) c = 0.0;
        c = std::min(std::max(c, -10000.0), 10000.0);
        EXPECT_TRUE(same_bits(sefr.coef[j], c)) << "feature " << j;
    }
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
