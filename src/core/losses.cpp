/*
 * Supplies boosting with starting scores, per-row statistics and validation losses for squared
 * error, binary logistic and softmax objectives. The constructors derive base scores from the
 * weighted training targets; the statistics then compare targets with current scores, leaving
 * sample weights out of g. Softmax works in two stages: begin_iteration must fill P_ from the
 * scores before statistics reads a class column from it.
 */
#include "losses.h"

#include <cmath>
#include <cstddef>

#include "probability.h"

namespace vantrel {

SquaredErrorLoss::SquaredErrorLoss(const double* y, const std::vector<double>& w, int32_t n,
                                   const double* y_val, int32_t m, double learning_rate)
    : BoostingLoss(1, learning_rate, true), y_(y), n_(n), y_val_(y_val), m_(m) {
    double mean = 0.0;
    if (n > 0) {
        double sum_w = 0.0;
        double sum_wy = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            sum_w += w[i];
            sum_wy = std::fma(w[i], y[i], sum_wy);
        }
        // The small term turns an all-zero weight sum into a mean of 0 instead of 0/0. Targets 2
        // and 6 with weights 1 and 3 give 20 / 4 = 5.
        mean = sum_wy / (sum_w + 1e-15);
    }
    base_scores_ = {mean};
}

void SquaredErrorLoss::statistics(int32_t, const std::vector<double>& F, double* g,
                                  double* p) const {
    for (int32_t i = 0; i < n_; ++i) {
        g[i] = y_[i] - F[i];
        p[i] = 1.0;
    }
}

double SquaredErrorLoss::validation_loss(const std::vector<double>& F_val) const {
    double acc = 0.0;
    for (int32_t j = 0; j < m_; ++j) {
        const double e = y_val_[j] - F_val[j];
        acc = std::fma(e, e, acc);
    }
    return acc / static_cast<double>(m_);
}

LogisticLoss::LogisticLoss(const int64_t* y, const std::vector<double>& w, int32_t n,
                           const int64_t* y_val, int32_t m, double learning_rate)
    : BoostingLoss(1, learning_rate, false), y_(y), n_(n), y_val_(y_val), m_(m) {
    double sum_w = 0.0;
    double sum_wy = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        sum_w += w[i];
        sum_wy = std::fma(w[i], static_cast<double>(y[i]), sum_wy);
    }
    // The log-odds need p strictly between 0 and 1, so a training set of one class must be clipped
    // first. A weighted share of 0.75 starts the scores at log(3), about 1.0986.
    const double p = clip_probability(n > 0 ? sum_wy / (sum_w + 1e-15) : 0.0);
    base_scores_ = {std::log(p / (1.0 - p))};
}

void LogisticLoss::statistics(int32_t, const std::vector<double>& F, double* g,
                              double* p) const {
    for (int32_t i = 0; i < n_; ++i) {
        p[i] = clip_probability(sigmoid(F[i]));
        g[i] = static_cast<double>(y_[i]) - p[i];
    }
}

double LogisticLoss::validation_loss(const std::vector<double>& F_val) const {
    double loss = 0.0;
    int32_t count = 0;
    for (int32_t j = 0; j < m_; ++j) {
        // A row with a negative label is left out of both the sum and the divisor.
        if (y_val_[j] < 0) continue;
        const double p = clip_probability(sigmoid(F_val[j]));
        loss -= y_val_[j] == 1 ? std::log(p) : std::log(1.0 - p);
        ++count;
    }
    return loss / static_cast<double>(count);
}

double SoftmaxLoss::tree_scale(int32_t n_classes) {
    return static_cast<double>(n_classes - 1) / static_cast<double>(n_classes);
}

SoftmaxLoss::SoftmaxLoss(const int64_t* y, const std::vector<double>& w, int32_t n,
                         int32_t n_classes, const int64_t* y_val, int32_t m, double learning_rate)
    : BoostingLoss(n_classes, learning_rate * tree_scale(n_classes), false),
      y_(y),
      n_(n),
      K_(n_classes),
      y_val_(y_val),
      m_(m) {
    std::vector<double> class_weight(n_classes, 0.0);
    double sum_w = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        // The label is used directly as an index, so it must lie in [0, n_classes).
        class_weight[y[i]] += w[i];
        sum_w += w[i];
    }
    const double total = sum_w + 1e-15;
    base_scores_.resize(n_classes);
    for (int32_t k = 0; k < n_classes; ++k) {
        base_scores_[k] = std::log(clip_probability(class_weight[k] / total));
    }
    P_.resize(std::size_t(n) * std::size_t(n_classes));
}

// Fixes the probabilities of all classes at once, so the statistics of a later class do not shift
// when F changes after an earlier one.
void SoftmaxLoss::begin_iteration(const std::vector<double>& F) {
    for (int32_t i = 0; i < n_; ++i) {
        clipped_softmax(&F[std::size_t(i) * K_], K_, &P_[std::size_t(i) * K_]);
    }
}

void SoftmaxLoss::statistics(int32_t k, const std::vector<double>&, double* g,
                             double* p) const {
    for (int32_t i = 0; i < n_; ++i) {
        p[i] = P_[std::size_t(i) * K_ + k];
        // A row with probabilities 0.2, 0.5, 0.3 and label 1 gets g = -0.2, 0.5 and -0.3 over the
        // three calls.
        g[i] = (y_[i] == k ? 1.0 : 0.0) - p[i];
    }
}

double SoftmaxLoss::validation_loss(const std::vector<double>& F_val) const {
    std::vector<double> q(K_);
    double loss = 0.0;
    int32_t count = 0;
    for (int32_t j = 0; j < m_; ++j) {
        if (y_val_[j] < 0) continue;
        clipped_softmax(&F_val[std::size_t(j) * K_], K_, q.data());
        double total = 0.0;
        for (int32_t k = 0; k < K_; ++k) total += q[k];
        // Dividing by the total makes the clipped values a distribution again before the log.
        loss -= std::log(q[y_val_[j]] / total);
        ++count;
    }
    return loss / static_cast<double>(count);
}

}  // namespace vantrel
