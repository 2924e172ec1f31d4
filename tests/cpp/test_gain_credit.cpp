#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/learner/gain_credit.h"
#include "core/learner/split_search.h"
#include "core/random.h"
#include "node_fixtures.h"

namespace vantrel {
namespace {

struct Node {
    std::vector<double> X;  // row-major, d features
    int32_t d;
    NodeStats stats;
    std::vector<double> coef;
    double threshold;
};

// The node's rows in reverse order (positions are not rows), and its statistics by position.
std::vector<int32_t> reversed(int32_t n) {
    std::vector<int32_t> rows(n);
    for (int32_t i = 0; i < n; ++i) rows[i] = n - 1 - i;
    return rows;
}

NodeStats by_position(const NodeStats& by_row) {
    NodeStats stats = by_row;
    const int32_t n = static_cast<int32_t>(by_row.g.size());
    for (int32_t i = 0; i < n; ++i) {
        stats.g[i] = by_row.g[n - 1 - i];
        stats.h[i] = by_row.h[n - 1 - i];
        stats.w[i] = by_row.w[n - 1 - i];
    }
    return stats;
}

// The importances' shares of a split of gain 1 that the node's coefficients and threshold
// define, over its rows in reverse order.
std::vector<double> credit(const Node& node, int32_t threads = 1) {
    const int32_t n = static_cast<int32_t>(node.stats.g.size());
    const std::vector<int32_t> rows = reversed(n);
    const NodeStats stats = by_position(node.stats);
    std::vector<double> proj(n);
    for (int32_t i = 0; i < n; ++i) {
        double p = 0.0;
        for (int32_t j = 0; j < node.d; ++j) {
            p = std::fma(node.X[std::size_t(rows[i]) * node.d + j], node.coef[j], p);
        }
        proj[i] = p;
    }
    ThreadPool pool(threads);
    GainCredit credit(node.X.data(), node.d, 0.5, pool);
    std::vector<double> gains(node.d, 0.0);
    credit.add(stats, node_totals(stats), rows.data(), n,
               FoundSplit{node.coef.data(), proj.data(), node.threshold, 1.0}, gains);
    return gains;
}

// Gradients by the sign of feature 0 around 100, feature 1 one at a single row, feature 2 a
// number everywhere but at one row.
Node rare_column_node() {
    Node node{{}, 3, {}, {1.0, 50.0, 0.0}, 99.5};
    std::vector<double> g;
    for (int32_t i = 0; i < 200; ++i) {
        node.X.insert(node.X.end(), {double(i), i == 150 ? 1.0 : 0.0,
                                     i == 7 ? std::numeric_limits<double>::quiet_NaN() : 1.0});
        g.push_back(i < 100 ? -1.0 : 1.0);
    }
    node.stats = stats_of(g);
    return node;
}

TEST(GainCredit, ARareColumnThatMovesNoRowAcrossEarnsNothingWhateverItsCoefficient) {
    // Held at its mean the rare term shifts every row by 0.25, which takes none across; held
    // at its mean feature 0 sends all but one row left. The zero coefficient's column with a
    // missing value gets nothing.
    EXPECT_EQ(credit(rare_column_node()), (std::vector<double>{1.0, 0.0, 0.0}));
}

TEST(GainCredit, OneFeatureTakesAllAndTermsThatMoveNoRowShareEqually) {
    Node node = rare_column_node();
    node.coef = {0.0, 3.0, 0.0};
    node.threshold = 1.5;
    EXPECT_EQ(credit(node), (std::vector<double>{0.0, 1.0, 0.0}));
    // Twin features of values 0 and 10: either held at its mean 5 leaves every projection
    // (0 or 20, then 5 or 15) on its side of 10.
    std::vector<double> X;
    std::vector<double> g;
    for (int32_t i = 0; i < 40; ++i) {
        X.insert(X.end(), {10.0 * (i % 2), 10.0 * (i % 2)});
        g.push_back(i % 2 ? 1.0 : -1.0);
    }
    EXPECT_EQ(credit(Node{X, 2, stats_of(g), {1.0, 1.0}, 10.0}), (std::vector<double>{0.5, 0.5}));
}

// A random node of n rows and d features, coefficients and weights (some zero), threshold at
// the median of the projections.
Node random_node(int32_t n, int32_t d, uint32_t seed) {
    Mt19937 rng(seed);
    auto uniform = [&rng] { return double(rng()) / 4294967296.0; };
    Node node{std::vector<double>(std::size_t(n) * d), d, {}, std::vector<double>(d), 0.0};
    for (double& x : node.X) x = uniform() * 10 - 5;
    for (double& c : node.coef) c = uniform() - 0.5;
    std::vector<double> g(n);
    std::vector<double> w(n);
    for (int32_t i = 0; i < n; ++i) {
        g[i] = node.X[std::size_t(i) * d] + uniform() - 0.5;
        w[i] = i % 7 == 0 ? 0.0 : uniform() + 0.5;
    }
    node.stats = stats_of(g, w);
    return node;
}

TEST(GainCredit, SharesAreEachFeaturesLossOfGainWithItsTermHeldAtItsMean) {
    // One chunk of rows and more features than one pass takes: a plain computation of the
    // same sums in the same order gives the same bits.
    const Node node = random_node(3000, 40, 3);
    const int32_t n = 3000;
    auto value = [&node](int32_t r, int32_t j) { return node.X[std::size_t(r) * node.d + j]; };
    std::vector<double> proj(n);
    double weight = 0.0, gl = 0.0, hl = 0.0;
    for (int32_t r = n - 1; r >= 0; --r) {
        double p = 0.0;
        for (int32_t j = 0; j < node.d; ++j) p = std::fma(value(r, j), node.coef[j], p);
        proj[r] = p;
        weight += node.stats.w[r];
        if (node.threshold >= p) {
            gl += node.stats.w[r] * node.stats.g[r];
            hl += node.stats.w[r] * node.stats.h[r];
        }
    }
    const NodeTotals totals = node_totals(by_position(node.stats));
    const double p = (0.5 + 1e-12) + totals.h;
    std::vector<double> loss(node.d);
    double total = 0.0;
    for (int32_t j = 0; j < node.d; ++j) {
        double mean = 0.0, moved_g = 0.0, moved_h = 0.0;
        for (int32_t r = n - 1; r >= 0; --r) mean += node.stats.w[r] * value(r, j);
        mean /= weight;
        for (int32_t r = n - 1; r >= 0; --r) {
            const double held = proj[r] - node.coef[j] * (value(r, j) - mean);
            const double change = double(node.threshold >= held) -
                                  double(node.threshold >= proj[r]);
            moved_g += change * (node.stats.w[r] * node.stats.g[r]);
            moved_h += change * (node.stats.w[r] * node.stats.h[r]);
        }
        loss[j] = std::max(split_gain(gl, hl, totals.g, 0.5, p) -
                               split_gain(gl + moved_g, hl + moved_h, totals.g, 0.5, p),
                           0.0);
        total += loss[j];
    }
    const std::vector<double> gains = credit(node);
    for (int32_t j = 0; j < node.d; ++j) EXPECT_EQ(gains[j], loss[j] / total) << j;
}

TEST(GainCredit, SharesAreTheSameBitsForAnyThreadCount) {
    const Node node = random_node(20000, 6, 5);
    const std::vector<double> one = credit(node);
    for (const int32_t threads : {2, 3, 8}) EXPECT_EQ(credit(node, threads), one) << threads;
}

}  // namespace
}  // namespace vantrel
