/*
 * Checks the arithmetic of the three boosting losses, mostly to the last bit: base scores, per-row
 * gradients and hessians, and the validation loss are recomputed in each test and compared with
 * what the loss returns. Squared error and logistic loss go straight to newton_statistics, while
 * the softmax loss first needs begin_iteration, which fixes the probabilities its later per-column
 * calls use. The last test runs the three losses on one, two and five threads and compares their
 * raw output bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/boosting/losses.h"
#include "core/kernels/probability.h"
#include "core/threads/thread_pool.h"

namespace vantrel {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Comparing bytes is stricter than ==, since it tells 0.0 from -0.0, and it lets a NaN match an
// identical NaN.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The classifiers' hessian as the learner used to form it from the probability.
double hessian_of(double p) { return std::max((1.0 - p) * p, 1e-10); }

// The pool is built on the first call and then shared by the later ones.
ThreadPool& one_thread() {
    static ThreadPool pool(1);
    return pool;
}

TEST(SquaredErrorLoss, ResidualsWithAConstantHessianAndUnboundedLeaves) {
    const std::vector<double> y = {1.0, 2.5, -4.0};
    const std::vector<double> w = {1.0, 0.3, 2.0};
    const std::vector<double> y_val = {0.5, 1.5};
    SquaredErrorLoss loss({y.data(), 3, y_val.data(), 2}, w, 0.1);
    EXPECT_EQ(loss.width(), 1);
    EXPECT_EQ(loss.tree_factor(), 0.1);
    EXPECT_TRUE(loss.constant_hessian());
    EXPECT_FALSE(loss.leaf_limit().has_value());
    // sum(w y) with fused terms over sum(w) + 1e-15.
    const double sum_wy = std::fma(2.0, -4.0, std::fma(0.3, 2.5, std::fma(1.0, 1.0, 0.0)));
    // The weighted sum is 1 + 0.75 - 8 = -6.25 and the weights add up to 3.3, so the base score is
    // about -1.894.
    EXPECT_TRUE(same_bits(loss.base_scores()[0], sum_wy / ((1.0 + 0.3 + 2.0) + 1e-15)));

    // The gradient is y - F, so 1.0 - 0.25 = 0.75 and 2.5 - 3.0 = -0.5. The second row's weight of
    // 0.3 does not scale it, and a NaN score passes through as NaN.
    const std::vector<double> F = {0.25, 3.0, kNaN};
    std::vector<double> g(3);
    loss.newton_statistics(0, F, g.data(), nullptr, one_thread());  // writes no hessian
    EXPECT_EQ(g[0], 0.75);
    EXPECT_EQ(g[1], -0.5);
    EXPECT_TRUE(std::isnan(g[2]));

    // Both errors are 0.5, so the loss is (0.25 + 0.25) / 2 = 0.25.
    const double e0 = 0.5 - 0.0;
    const double e1 = 1.5 - 1.0;
    EXPECT_TRUE(
        same_bits(loss.validation_loss({0.0, 1.0}), std::fma(e1, e1, std::fma(e0, e0, 0.0)) / 2));
}

TEST(LogisticLoss, GradientHessianAndLeafLimitFromTheClippedProbability) {
    const std::vector<int32_t> y = {1, 0, 1, 0, 1};
    const std::vector<double> w(5, 1.0);
    const std::vector<int32_t> y_val = {1, -1, 0};
    LogisticLoss loss({y.data(), 5, y_val.data(), 3}, w, 0.3);
    EXPECT_EQ(loss.width(), 1);
    EXPECT_EQ(loss.tree_factor(), 0.3);
    EXPECT_FALSE(loss.constant_hessian());
    // An empty optional never equals a number, so this also proves that a limit is set.
    EXPECT_EQ(loss.leaf_limit(), 20.0);
    // Three of the five equally weighted rows are positive, so p0 is 0.6 and the base score is the
    // log-odds log(1.5), about 0.405.
    const double p0 = clip_probability(3.0 / (5.0 + 1e-15));
    EXPECT_TRUE(same_bits(loss.base_scores()[0], portable_log(p0 / (1.0 - p0))));

    // Ordinary scores, saturated ones on both sides (clipped; below, the hessian at its floor)
    // and a score that is not a number (its probability clipped to the upper bound).
    const std::vector<double> F = {0.0, 1.5, 50.0, -50.0, kNaN};
    std::vector<double> g(5);
    std::vector<double> h(5);
    loss.newton_statistics(0, F, g.data(), h.data(), one_thread());
    for (int32_t i = 0; i < 5; ++i) {
        const double p = clip_probability(sigmoid(F[i]));
        EXPECT_TRUE(same_bits(g[i], static_cast<double>(y[i]) - p)) << i;
        EXPECT_TRUE(same_bits(h[i], hessian_of(p))) << i;
    }
    EXPECT_EQ(h[0], 0.25);
    EXPECT_EQ(h[3], 1e-10);
    // Row 4 has label 1, so a NaN score ends in a tiny finite gradient of about 1e-10 instead of
    // spreading NaN.
    EXPECT_TRUE(same_bits(g[4], 1.0 - 0.9999999999));

    // The validation label -1 is skipped: two rows count.
    const double p1 = clip_probability(sigmoid(2.0));
    // Row 0 has label 1 and costs -log(p); row 2 has label 0 and costs -log(1 - p). The 7.0
    // belongs to the skipped row.
    const double p3 = clip_probability(sigmoid(-1.0));
    EXPECT_TRUE(same_bits(loss.validation_loss({2.0, 7.0, -1.0}),
                          (-portable_log(p1) - portable_log(1.0 - p3)) / 2));
}

TEST(SoftmaxLoss, EachColumnTakesTheSoftmaxOfTheIteration) {
    const int32_t K = 3;
    const std::vector<int32_t> y = {0, 2, 2, 1};
    const std::vector<double> w = {1.0, 1.0, 2.0, 0.5};
    const std::vector<int32_t> y_val = {2, -1};
    SoftmaxLoss loss({y.data(), 4, y_val.data(), 2}, w, K, 0.3);
    EXPECT_EQ(loss.width(), K);
    EXPECT_EQ(SoftmaxLoss::tree_scale(K), 2.0 / 3.0);
    EXPECT_EQ(loss.tree_factor(), 0.3 * (2.0 / 3.0));
    EXPECT_FALSE(loss.constant_hessian());
    EXPECT_EQ(loss.leaf_limit(), 20.0);
    // The class weights are 1.0 for class 0, 0.5 for class 1 and 1.0 + 2.0 for class 2, which
    // makes the total 4.5.
    const double total = 4.5 + 1e-15;
    EXPECT_EQ(loss.base_scores(),
              (std::vector<double>{portable_log(clip_probability(1.0 / total)),
                                   portable_log(clip_probability(0.5 / total)),
                                   portable_log(clip_probability(3.0 / total))}));

    // Scores lie row by row, K to a row: an ordinary row, a widely spread one, one with a NaN and
    // one with three equal scores.
    std::vector<double> F = {0.1, 0.2, 0.3, 5.0, -5.0, 0.0, kNaN, 0.0, 0.0, 1.0, 1.0, 1.0};
    loss.begin_iteration(F, one_thread());
    std::vector<double> g(4);
    std::vector<double> h(4);
    std::vector<double> q(K);
    for (int32_t k = 0; k < K; ++k) {
        loss.newton_statistics(k, F, g.data(), h.data(), one_thread());
        for (int32_t i = 0; i < 4; ++i) {
            clipped_softmax_rows(&F[std::size_t(i) * K], 1, K, q.data());
            EXPECT_TRUE(same_bits(g[i], (y[i] == k ? 1.0 : 0.0) - q[k])) << k << " " << i;
            EXPECT_TRUE(same_bits(h[i], hessian_of(q[k]))) << k << " " << i;
        }
    }
    // The probabilities are those of the scores at begin_iteration, not of later ones.
    loss.newton_statistics(0, std::vector<double>(12, 0.0), g.data(), h.data(), one_thread());
    clipped_softmax_rows(&F[0], 1, K, q.data());
    // The zero scores just passed would give a probability of 1/3, so a match with the softmax of
    // row 0 shows that they were ignored.
    EXPECT_TRUE(same_bits(g[0], 1.0 - q[0]));

    clipped_softmax_rows(&F[0], 1, K, q.data());
    // Clipped probabilities need not add up to exactly one, so the loss divides the label's
    // probability by their sum. The second row has label -1, which leaves one row and no further
    // averaging.
    const double total_q = q[0] + q[1] + q[2];
    EXPECT_TRUE(same_bits(loss.validation_loss({F[0], F[1], F[2], 9.0, 9.0, 9.0}),
                          -portable_log(q[2] / total_q)));
}

TEST(Losses, EveryThreadCountWritesTheSameStatistics) {
    const int32_t n = 50000;
    std::vector<int32_t> labels(n);
    std::vector<double> targets(n);
    std::vector<double> w(n);
    std::vector<double> F(std::size_t(n) * 3);
    for (int32_t i = 0; i < n; ++i) {
        labels[i] = i % 3;
        targets[i] = std::sin(0.7 * i);
        w[i] = 0.5 + (i % 5) * 0.25;
    }
    for (std::size_t i = 0; i < F.size(); ++i) F[i] = std::cos(1.3 * double(i)) * 4;
    const Targets<int32_t> class_targets{labels.data(), n, nullptr, 0};
    LogisticLoss binary({labels.data(), n, nullptr, 0}, w, 0.1);
    SoftmaxLoss softmax(class_targets, w, 3, 0.1);
    SquaredErrorLoss squared({targets.data(), n, nullptr, 0}, w, 0.1);
    const auto statistics = [&](int32_t threads) {
        ThreadPool pool(threads);
        std::vector<double> out;
        std::vector<double> g(n);
        std::vector<double> h(n);
        softmax.begin_iteration(F, pool);
        for (BoostingLoss* loss : {static_cast<BoostingLoss*>(&binary),
                                   static_cast<BoostingLoss*>(&softmax),
                                   static_cast<BoostingLoss*>(&squared)}) {
            // This picks column 0 for the losses of width one and column 2 for the softmax.
            loss->newton_statistics(loss->width() - 1, F, g.data(), h.data(), pool);
            out.insert(out.end(), g.begin(), g.end());
            // Squared error writes no hessian, so h would still hold the softmax values from the
            // previous turn.
            if (!loss->constant_hessian()) out.insert(out.end(), h.begin(), h.end());
        }
        return out;
    };
    const std::vector<double> serial = statistics(1);
    for (const int32_t threads : {2, 5}) {
        const std::vector<double> parallel = statistics(threads);
        // The sizes must agree before memcmp reads serial.size() values from both buffers.
        ASSERT_EQ(parallel.size(), serial.size());
        EXPECT_EQ(std::memcmp(parallel.data(), serial.data(), serial.size() * sizeof(double)), 0)
            << threads << " threads";
    }
}

}  // namespace
}  // namespace vantrel
