#include "losses.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/kernels/probability.h"
#include "core/threads/grains.h"

namespace vantrel {

namespace {

// sum(w y) / (sum(w) + 1e-15), both sums from 0.0 in row order, w y fused into the sum; 0.0
// without rows.
template <class Target>
double weighted_mean(const std::vector<double>& w, const Target* y, int32_t n) {
    if (n <= 0) return 0.0;
    double sum_w = 0.0;
    double sum_wy = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        sum_w += w[i];
        sum_wy = std::fma(w[i], static_cast<double>(y[i]), sum_wy);
    }
    return sum_wy / (sum_w + 1e-15);
}

// The classifier's hessian of probability p: (1 - p) p floored at 1e-10, the factor 1 - p
// formed first (a not-a-number product stays not-a-number).
double class_hessian(double p) { return std::max((1.0 - p) * p, 1e-10); }

// The bound of the classifiers' leaf values.
constexpr double kClassLeafLimit = 20;

}  // namespace

SquaredErrorLoss::SquaredErrorLoss(const Targets<double>& targets, const std::vector<double>& w,
                                   double learning_rate)
    : BoostingLoss(1, learning_rate, true, std::nullopt), t_(targets) {
    base_scores_ = {weighted_mean(w, t_.y, t_.n)};
}

void SquaredErrorLoss::newton_statistics(int32_t, const std::vector<double>& F, double* g,
                                         double*, ThreadPool& pool) const {
    parallel_for(pool, t_.n, kRowGrain, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) g[i] = t_.y[i] - F[i];
    });
}

double SquaredErrorLoss::validation_loss(const std::vector<double>& F_val) const {
    double acc = 0.0;
    for (int32_t j = 0; j < t_.m; ++j) {
        const double e = t_.y_val[j] - F_val[j];
        acc = std::fma(e, e, acc);
    }
    return acc / static_cast<double>(t_.m);
}

LogisticLoss::LogisticLoss(const Targets<int64_t>& labels, const std::vector<double>& w,
                           double learning_rate)
    : BoostingLoss(1, learning_rate, false, kClassLeafLimit), t_(labels) {
    const double p = clip_probability(weighted_mean(w, t_.y, t_.n));
    base_scores_ = {std::log(p / (1.0 - p))};
}

void LogisticLoss::newton_statistics(int32_t, const std::vector<double>& F, double* g, double* h,
                                     ThreadPool& pool) const {
    parallel_for(pool, t_.n, kRowGrain, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            const double p = clip_probability(sigmoid(F[i]));
            g[i] = static_cast<double>(t_.y[i]) - p;
            h[i] = class_hessian(p);
        }
    });
}

double LogisticLoss::validation_loss(const std::vector<double>& F_val) const {
    double loss = 0.0;
    int32_t count = 0;
    for (int32_t j = 0; j < t_.m; ++j) {
        if (t_.y_val[j] < 0) continue;
        const double p = clip_probability(sigmoid(F_val[j]));
        loss -= t_.y_val[j] == 1 ? std::log(p) : std::log(1.0 - p);
        ++count;
    }
    return loss / static_cast<double>(count);
}

double SoftmaxLoss::tree_scale(int32_t n_classes) {
    return static_cast<double>(n_classes - 1) / static_cast<double>(n_classes);
}

SoftmaxLoss::SoftmaxLoss(const Targets<int64_t>& labels, const std::vector<double>& w,
                         int32_t n_classes, double learning_rate)
    : BoostingLoss(n_classes, learning_rate * tree_scale(n_classes), false, kClassLeafLimit),
      t_(labels),
      K_(n_classes) {
    const int32_t n = t_.n;
    const int64_t* y = t_.y;
    std::vector<double> class_weight(n_classes, 0.0);
    double sum_w = 0.0;
    for (int32_t i = 0; i < n; ++i) {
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

void SoftmaxLoss::begin_iteration(const std::vector<double>& F, ThreadPool& pool) {
    parallel_for(pool, t_.n, kRowGrain, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            clipped_softmax(&F[std::size_t(i) * K_], K_, &P_[std::size_t(i) * K_]);
        }
    });
}

void SoftmaxLoss::newton_statistics(int32_t k, const std::vector<double>&, double* g, double* h,
                                    ThreadPool& pool) const {
    parallel_for(pool, t_.n, kRowGrain, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            const double p = P_[std::size_t(i) * K_ + k];
            g[i] = (t_.y[i] == k ? 1.0 : 0.0) - p;
            h[i] = class_hessian(p);
        }
    });
}

double SoftmaxLoss::validation_loss(const std::vector<double>& F_val) const {
    std::vector<double> q(K_);
    double loss = 0.0;
    int32_t count = 0;
    for (int32_t j = 0; j < t_.m; ++j) {
        if (t_.y_val[j] < 0) continue;
        clipped_softmax(&F_val[std::size_t(j) * K_], K_, q.data());
        double total = 0.0;
        for (int32_t k = 0; k < K_; ++k) total += q[k];
        loss -= std::log(q[t_.y_val[j]] / total);
        ++count;
    }
    return loss / static_cast<double>(count);
}

}  // namespace vantrel
