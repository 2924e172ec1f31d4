// The histogram learner's importance credit: the exact learner's rule on integer sums.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/learner/gain_credit.h"
#include "core/learner/node_host.h"
#include "core/learner/hist/binned_matrix.h"
#include "core/learner/hist/hist_gain_credit.h"
#include "core/learner/hist/histogram.h"
#include "core/learner/hist/quantised_stats.h"
#include "core/learner/hist/sparse_rows.h"
#include "node_fixtures.h"

namespace vantrel {
namespace {

// A node: row-major X with d features, a gradient per row (unit weights and hessians), and a
// hyperplane.
struct Node {
    std::vector<double> X;
    int32_t d;
    std::vector<double> g;
    std::vector<double> coef;
    double threshold;

    int32_t n() const { return static_cast<int32_t>(g.size()); }
    // Prediction's dot product of row r.
    double proj(int32_t r) const {
        double p = 0.0;
        for (int32_t j = 0; j < d; ++j) p = std::fma(X[std::size_t(r) * d + j], coef[j], p);
        return p;
    }
};

constexpr double kLambda = 0.5;

// The hist credit of a split of gain 1 over the node's rows in the order given.
std::vector<double> hist_credit(const Node& node, const std::vector<int32_t>& rows,
                                int32_t threads = 1) {
    ThreadPool pool(threads);
    const int32_t n = node.n();
    const BinnedMatrix bins(node.X.data(), n, node.d, 255, 0, pool);
    const std::vector<double> w(n, 1.0);
    QuantisedStats q;
    q.g.resize(n);
    q.h.resize(n);
    quantise(node.g.data(), nullptr, w.data(), rows.data(), n, q, pool);
    std::vector<BinSums> hist(bins.total_bins()), scratch;
    build_histogram(bins, q, rows.data(), n, hist.data(), scratch, pool);
    std::vector<double> proj(n);
    BinSums left;
    for (int32_t i = 0; i < n; ++i) {
        proj[i] = node.proj(rows[i]);
        if (node.threshold >= proj[i]) left.add(row_sums(q, rows[i]));
    }
    HeldTerms terms;
    held_terms(bins, hist.data(), node.coef.data(), terms);
    std::vector<int64_t> moved;
    moved_sums(node.X.data(), node.d, rows.data(), n, proj.data(), node.threshold, q, terms,
               nullptr, CreditSample{}, moved, pool);
    std::vector<double> gains(node.d, 0.0);
    credit_held_terms(1.0, sum_rows(q, rows.data(), n, pool), left, moved, CreditSample{}, q,
                      kLambda, terms, gains);
    return gains;
}

// The exact learner's credit of the same split.
std::vector<double> exact_credit(const Node& node) {
    const std::vector<int32_t> rows = first_rows(node.n());
    const NodeStats stats = stats_of(node.g);
    std::vector<double> proj(node.n());
    for (int32_t r = 0; r < node.n(); ++r) proj[r] = node.proj(r);
    GainCredit credit(node.X.data(), node.d, kLambda, one_thread());
    std::vector<double> gains(node.d, 0.0);
    credit.add(stats, node_totals(stats), rows.data(), node.n(),
               FoundSplit{node.coef.data(), proj.data(), node.threshold, 1.0}, gains);
    return gains;
}

// Features on a grid of at most 255 values (each its own bin, so the centres are the means),
// gradients led by features 0 and 1, a hyperplane leaning on all of them.
Node random_node(int32_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    Node node{{}, 5, {}, {1.0, -0.6, 0.3, 0.05, 2.0}, 0.0};
    for (int32_t r = 0; r < n; ++r) {
        for (int32_t j = 0; j < node.d; ++j) {
            // Feature 4 is rare: a one in about 1% of the rows.
            const double grid = std::max(-12.0, std::min(12.0, std::round(normal(gen) * 8) / 4));
            node.X.push_back(j == 4 ? double(normal(gen) > 2.33) : grid);
        }
        const double* x = &node.X[std::size_t(r) * node.d];
        node.g.push_back(x[0] - 0.6 * x[1] + 0.2 * normal(gen));
    }
    return node;
}

TEST(HistGainCredit, ARareColumnThatMovesNoRowAcrossEarnsNothingWhateverItsCoefficient) {
    // Gradients by the sign of feature 0 around 100; feature 1 is one at a single row, feature
    // 2 a number everywhere but at one row (and of zero coefficient). Held at its centre the
    // rare term shifts every row by 0.25, which takes none across the threshold.
    Node node{{}, 3, {}, {1.0, 50.0, 0.0}, 99.5};
    for (int32_t i = 0; i < 200; ++i) {
        node.X.insert(node.X.end(), {double(i), i == 150 ? 1.0 : 0.0,
                                     i == 7 ? std::numeric_limits<double>::quiet_NaN() : 1.0});
        node.g.push_back(i < 100 ? -1.0 : 1.0);
    }
    EXPECT_EQ(hist_credit(node, first_rows(node.n())), (std::vector<double>{1.0, 0.0, 0.0}));
}

TEST(HistGainCredit, IsTheExactCreditUpToQuantisationWhereEveryValueHasItsBin) {
    const Node node = random_node(5000, 1);
    const std::vector<double> exact = exact_credit(node);
    const std::vector<double> hist = hist_credit(node, first_rows(node.n()));
    ASSERT_GT(exact[0], 0.3);  // the features really do earn unequal shares
    ASSERT_LT(exact[4], 0.05);
    for (int32_t j = 0; j < node.d; ++j) EXPECT_NEAR(hist[j], exact[j], 1e-6) << j;
}

TEST(HistGainCredit, SharesAreTheSameBitsForAnyThreadCountAndAnyOrderOfTheRows) {
    const Node node = random_node(30000, 2);
    const std::vector<double> one = hist_credit(node, first_rows(node.n()));
    std::vector<int32_t> shuffled = first_rows(node.n());
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
    for (const int32_t threads : {1, 2, 3, 8}) {
        EXPECT_EQ(hist_credit(node, shuffled, threads), one) << threads;
    }
}

// The moved sums against their definition, row by row, whether the terms are few of the
// features (picked out of each row) or most of them (read over the whole row), whether the
// rows are read from X or from the lists of their entries that are not zeros (mostly zeros,
// some of them -0.0), and over every row or a sample of them (its positions scanned in more
// than one run on one thread).
TEST(HistGainCredit, MovedSumsAreEachTermsRowsMovedLeftLessThoseMovedRight) {
    const int32_t n = 40000;
    const int32_t d = 9;
    std::mt19937 gen(4);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform;
    std::vector<uint8_t> keys;
    append_row_keys(0, n, keys);
    for (const bool sparse : {false, true}) {
        // Mostly zeros with two columns of few values (each bin of theirs holds one value,
        // which the lists keep once per bin) among columns of many.
        std::vector<double> X(std::size_t(n) * d);
        for (std::size_t i = 0; i < X.size(); ++i) {
            const double u = uniform(gen);
            const std::size_t j = i % d;
            const double nonzero = !sparse || (j != 2 && j != 5) ? normal(gen)
                                   : j == 2                      ? 1.0
                                   : u < 0.05                    ? 3.0
                                                                 : -2.0;
            X[i] = !sparse || u < 0.1 ? nonzero : u < 0.15 ? -0.0 : 0.0;
        }
        X[std::size_t(17) * d + 3] = std::numeric_limits<double>::quiet_NaN();
        X[std::size_t(29) * d + 8] = std::numeric_limits<double>::infinity();
        ThreadPool one(1);
        const BinnedMatrix bins(X.data(), n, d, 255, 0, one);
        const SparseRows lists = sparse_rows(X.data(), n, d, bins, one);
        ASSERT_EQ(lists.empty(), !sparse);
        QuantisedStats q;
        for (int32_t r = 0; r < n; ++r) {
            q.g.push_back(static_cast<int32_t>(normal(gen) * 1e6));
            q.h.push_back(100 + r % 13);
        }
        std::vector<int32_t> rows;
        for (int32_t r = 0; r < n; r += 1 + r % 3) rows.push_back(r);
        const int32_t m = static_cast<int32_t>(rows.size());
        for (const std::vector<int32_t>& used :
             {std::vector<int32_t>{1, 6}, std::vector<int32_t>{0, 1, 2, 3, 5, 7, 8}}) {
            HeldTerms terms;
            terms.used = used;
            for (std::size_t u = 0; u < used.size(); ++u) {
                terms.coef.push_back(normal(gen));
                terms.centre.push_back(u == 0 ? 0.0 : 0.2 * normal(gen));
            }
            std::vector<double> proj(m);
            for (int32_t i = 0; i < m; ++i) {
                double p = 0.0;
                for (std::size_t u = 0; u < used.size(); ++u) {
                    p = std::fma(X[std::size_t(rows[i]) * d + used[u]], terms.coef[u], p);
                }
                proj[i] = p;
            }
            // Thresholds amid the projections and off to one side, where rows near them are
            // moved by some of their terms and not others.
            for (const double threshold : {sparse ? 0.0 : 0.1, 1.3})
            for (const CreditSample sample : {CreditSample{0, 0}, CreditSample{3, 0x35}}) {
                std::vector<int64_t> expected(2 * used.size(), 0);
                int32_t sampled = 0;
                for (int32_t i = 0; i < m; ++i) {
                    const int32_t r = rows[i];
                    if (((keys[r] ^ sample.key) & ((1 << sample.shift) - 1)) != 0) continue;
                    ++sampled;
                    const int64_t left = threshold >= proj[i];
                    for (std::size_t u = 0; u < used.size(); ++u) {
                        const int64_t held = left_when_held(threshold, proj[i], terms.coef[u],
                                                            X[std::size_t(r) * d + used[u]],
                                                            terms.centre[u]);
                        expected[2 * u] += (held - left) * q.g[r];
                        expected[2 * u + 1] += (held - left) * q.h[r];
                    }
                }
                // The sample is about one row in 2^shift.
                EXPECT_NEAR(sampled, m >> sample.shift, 0.1 * (m >> sample.shift));
                ASSERT_NE(expected, std::vector<int64_t>(2 * used.size(), 0));
                for (const int32_t threads : {1, 3}) {
                    ThreadPool pool(threads);
                    std::vector<int64_t> moved;
                    if (sparse) {
                        moved_sums(lists, d, rows.data(), m, proj.data(), threshold, q, terms,
                                   keys.data(), sample, moved, pool);
                    } else {
                        moved_sums(X.data(), d, rows.data(), m, proj.data(), threshold, q,
                                   terms, keys.data(), sample, moved, pool);
                    }
                    EXPECT_EQ(moved, expected)
                        << used.size() << " terms, " << threads << " threads, sparse " << sparse
                        << ", shift " << int(sample.shift) << ", threshold " << threshold;
                }
            }
        }
    }
}

TEST(HistGainCredit, LargeNodesAreSampledDownToAtMostTheCapAndEachNodeDrawsItsOwnRows) {
    BinSums totals{5, -3, 7, 0};
    for (const int64_t count : {int64_t(1), kCreditRows, kCreditRows + 1, 4 * kCreditRows + 5,
                                int64_t(1) << 40}) {
        totals.count = count;
        const int32_t shift = credit_sample(totals, kRootPath).shift;
        if (count <= kCreditRows) {
            EXPECT_EQ(shift, 0) << count;
        }
        // The fewest halvings that bring the node within the cap; a key is a byte, so beyond
        // 256 times the cap the sample grows.
        if (shift > 0) {
            EXPECT_GT(count >> (shift - 1), kCreditRows) << count;
        }
        EXPECT_TRUE(shift == 8 || (count >> shift) <= kCreditRows) << count;
    }
    EXPECT_EQ(credit_sample(totals, kRootPath).shift, 8);
    // Other nodes, or another tree's sums at the same node, draw other keys.
    std::vector<int32_t> seen(256, 0);
    for (int32_t i = 0; i < 64; ++i) {
        ++seen[credit_sample(BinSums{i, -1, 1, 1 << 20}, kRootPath).key];
        ++seen[credit_sample(BinSums{1, -1, 1, 1 << 20}, child_path(kRootPath + i, true)).key];
    }
    EXPECT_GT(std::count_if(seen.begin(), seen.end(), [](int32_t c) { return c > 0; }), 90);
}

TEST(HistGainCredit, EstimatedMovedSumsOutsideTheNodeEarnNothingRatherThanTheWholeGain) {
    // Scaled up (a sample of one row in 256), a sample's moved sums may put more than the
    // node's h on the left side, or less than none, or pass 64 bits. Taken as they are, the
    // gain's denominators turn negative and such a term would seem to lose the most; held
    // within the node, it earns nothing and the others share the gain.
    QuantisedStats q;
    q.g_scale = 1e6;
    q.h_scale = 1e6;
    const BinSums totals{4000000, -3000000, 2000000, 100000};
    const BinSums left{1000000, -2500000, 900000, 40000};
    HeldTerms terms;
    terms.used = {0, 1, 2, 3};
    terms.coef = {1.0, 1.0, 1.0, 1.0};
    terms.centre = {0.0, 0.0, 0.0, 0.0};
    const std::vector<int64_t> moved{1172, 781,  -900000, -150000, int64_t(1) << 56,
                                     int64_t(1) << 55, 5, -2};
    for (const double reg_lambda : {0.0, 1.0}) {
        std::vector<double> gains(4, 0.0);
        credit_held_terms(2.0, totals, left, moved, CreditSample{8, 0}, q, reg_lambda, terms,
                          gains);
        EXPECT_EQ(gains[1], 0.0) << reg_lambda;
        EXPECT_EQ(gains[2], 0.0) << reg_lambda;
        EXPECT_GT(gains[0], gains[3]) << reg_lambda;
        EXPECT_GT(gains[3], 0.0) << reg_lambda;
        EXPECT_NEAR(gains[0] + gains[3], 2.0, 1e-12) << reg_lambda;
    }
}

}  // namespace
}  // namespace vantrel
