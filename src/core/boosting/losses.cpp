/*
 * Turns targets and raw scores into what boosting needs for each task: base scores to start from,
 * per-row gradients and hessians for each tree, and a validation loss. Each constructor gets its
 * base scores through set_base_scores, which runs the same add_base_terms and base_scores_from
 * steps that a caller with rows in blocks can run piece by piece. The softmax loss alone keeps
 * state between calls: begin_iteration fills P_, and newton_statistics then reads it for each
 * column. The losses hold pointers to the targets, which have to outlive them, while the row
 * weights are read only during the sums.
 */
#include "losses.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/kernels/probability.h"
#include "core/learner/row_weights.h"
#include "core/threads/grains.h"

namespace vantrel {

namespace {

// sum(w) and sum(w y), continued in row order, w y fused into the sum.
template <class Target>
void add_mean_terms(const std::vector<double>& w, const Target* y, int32_t begin, int32_t end,
                    double* sums) {
    with_weights(weights_or_null(w), [&](auto weight) {
        for (int32_t i = begin; i < end; ++i) {
            // Weights 1 and 3 with targets 2 and 4 give the sums 4 and 14.
            sums[0] += weight[i];
            sums[1] = std::fma(weight[i], static_cast<double>(y[i]), sums[1]);
        }
    });
}

// sum(w y) / (sum(w) + 1e-15); 0.0 without rows.
double weighted_mean(const double* sums, int64_t n) {
    // The small addend keeps an all-zero weight total from dividing 0 by 0: the result is then 0 /
    // 1e-15 = 0. Sums of 4 and 14 give about 3.5.
    return n <= 0 ? 0.0 : sums[1] / (sums[0] + 1e-15);
}

// The classifier's hessian of probability p: (1 - p) p floored at 1e-10, the factor 1 - p
// formed first (a not-a-number product stays not-a-number).
double class_hessian(double p) { return std::max((1.0 - p) * p, 1e-10); }

// The bound of the classifiers' leaf values.
constexpr double kClassLeafLimit = 20;

}  // namespace

// Treats all the training rows as a single block. It is called from the bodies of the derived
// constructors, because the virtual functions it uses need the derived class and its targets
// already in place.
void BoostingLoss::set_base_scores(const std::vector<double>& w) {
    std::vector<double> sums(base_terms(), 0.0);
    add_base_terms(w, 0, n_, sums.data());
    base_scores_ = base_scores_from(sums.data(), n_);
}

// If no validation row counts, the mean is 0 / 0 and so not a number.
double BoostingLoss::validation_loss(const std::vector<double>& F_val) const {
    ValidationSum sum;
    add_validation_terms(F_val, 0, m_, sum);
    return validation_loss_from(sum);
}

SquaredErrorLoss::SquaredErrorLoss(const Targets<double>& targets, const std::vector<double>& w,
                                   double learning_rate)
    : BoostingLoss(1, learning_rate, true, std::nullopt, targets.n, targets.m), t_(targets) {
    set_base_scores(w);
}

std::size_t SquaredErrorLoss::base_terms() const { return 2; }

void SquaredErrorLoss::add_base_terms(const std::vector<double>& w, int32_t begin, int32_t end,
                                      double* sums) const {
    add_mean_terms(w, t_.y, begin, end, sums);
}

std::vector<double> SquaredErrorLoss::base_scores_from(const double* sums, int64_t n) const {
    return {weighted_mean(sums, n)};
}

void SquaredErrorLoss::newton_statistics(int32_t, const std::vector<double>& F, double* g,
                                         double*, ThreadPool& pool) const {
    // Tasks write separate ranges of g. The unit hessians are implied by constant_hessian, so h is
    // not touched and may be null.
    parallel_for(pool, t_.n, kRowGrain, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) g[i] = t_.y[i] - F[i];
    });
}

void SquaredErrorLoss::add_validation_terms(const std::vector<double>& F_val, int32_t begin,
                                            int32_t end, ValidationSum& sum) const {
    for (int32_t j = begin; j < end; ++j) {
        const double e = t_.y_val[j] - F_val[j];
        // The square is fused into the sum with a single rounding; a separate product and addition
        // could change the last bits of the loss.
        sum.loss = std::fma(e, e, sum.loss);
        ++sum.count;
    }
}

LogisticLoss::LogisticLoss(const Targets<int32_t>& labels, const std::vector<double>& w,
                           double learning_rate)
    : BoostingLoss(1, learning_rate, false, kClassLeafLimit, labels.n, labels.m), t_(labels) {
    set_base_scores(w);
}

std::size_t LogisticLoss::base_terms() const { return 2; }

void LogisticLoss::add_base_terms(const std::vector<double>& w, int32_t begin, int32_t end,
                                  double* sums) const {
    add_mean_terms(w, t_.y, begin, end, sums);
}

std::vector<double> LogisticLoss::base_scores_from(const double* sums, int64_t n) const {
    // A mean of 0 would lead to the logarithm of 0, so the clip comes first. A mean of 0.75 gives
    // log(3), about 1.0986.
    const double p = clip_probability(weighted_mean(sums, n));
    return {portable_log(p / (1.0 - p))};
}

void LogisticLoss::newton_statistics(int32_t, const std::vector<double>& F, double* g, double* h,
                                     ThreadPool& pool) const {
    parallel_for(pool, t_.n, kRowGrain, [&](int64_t b, int64_t e) {
        // The probabilities into h first, in one vectorised pass.
        clipped_sigmoid_rows(&F[std::size_t(b)], std::size_t(e - b), h + b);
        for (int64_t i = b; i < e; ++i) {
            // h still holds the probability here, so p has to be read out before the hessian
            // overwrites it.
            const double p = h[i];
            g[i] = static_cast<double>(t_.y[i]) - p;
            h[i] = class_hessian(p);
        }
    });
}

void LogisticLoss::add_validation_terms(const std::vector<double>& F_val, int32_t begin,
                                        int32_t end, ValidationSum& sum) const {
    for (int32_t j = begin; j < end; ++j) {
        // A skipped row adds to neither the loss nor the count, so the mean is over the scored
        // rows alone.
        if (t_.y_val[j] < 0) continue;
        const double p = clip_probability(sigmoid(F_val[j]));
        // With p = 0.8 a label of 1 adds -log(0.8), about 0.223, and a label of 0 adds -log(0.2),
        // about 1.609.
        sum.loss -= t_.y_val[j] == 1 ? portable_log(p) : portable_log(1.0 - p);
        ++sum.count;
    }
}

double SoftmaxLoss::tree_scale(int32_t n_classes) {
    // Both operands become doubles before the division, as integer division would give 0; three
    // classes give 2/3.
    return static_cast<double>(n_classes - 1) / static_cast<double>(n_classes);
}

// The scale is folded into the factor once, so tree_factor already includes it: 4 classes at a
// rate of 0.1 give 0.1 * 0.75 = 0.075.
SoftmaxLoss::SoftmaxLoss(const Targets<int32_t>& labels, const std::vector<double>& w,
                         int32_t n_classes, double learning_rate)
    : BoostingLoss(n_classes, learning_rate * tree_scale(n_classes), false, kClassLeafLimit,
                   labels.n, labels.m),
      t_(labels),
      K_(n_classes) {
    set_base_scores(w);
    P_.resize(std::size_t(t_.n) * std::size_t(n_classes));
}

// The K class weights, then the total weight.
std::size_t SoftmaxLoss::base_terms() const { return std::size_t(K_) + 1; }

void SoftmaxLoss::add_base_terms(const std::vector<double>& w, int32_t begin, int32_t end,
                                 double* sums) const {
    with_weights(weights_or_null(w), [&](auto weight) {
        for (int32_t i = begin; i < end; ++i) {
            // The label is used as an index, so it has to lie in 0..K_-1; slot K_ takes the total.
            // Weights 1, 2, 1 with labels 0, 2, 0 and three classes give 2, 0, 2, 4.
            sums[t_.y[i]] += weight[i];
            sums[K_] += weight[i];
        }
    });
}

std::vector<double> SoftmaxLoss::base_scores_from(const double* sums, int64_t) const {
    const double total = sums[K_] + 1e-15;
    std::vector<double> base(K_);
    // A class without weight has a share of 0, so the clip comes before the logarithm.
    for (int32_t k = 0; k < K_; ++k) base[k] = portable_log(clip_probability(sums[k] / total));
    return base;
}

// P_ is a snapshot of the probabilities before the iteration's trees. The statistics of column k
// therefore do not see trees added for other columns in the same iteration, and this has to run
// before the first newton_statistics of each iteration.
void SoftmaxLoss::begin_iteration(const std::vector<double>& F, ThreadPool& pool) {
    parallel_for(pool, t_.n, kRowGrain, [&](int64_t b, int64_t e) {
        clipped_softmax_rows(&F[std::size_t(b) * K_], std::size_t(e - b), K_,
                             &P_[std::size_t(b) * K_]);
    });
}

// The scores argument goes unread, because P_ already holds the probabilities. For p = 0.3 the
// row's own class gives g = 0.7, another class gives -0.3, and h is 0.21 either way.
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

void SoftmaxLoss::add_validation_terms(const std::vector<double>& F_val, int32_t begin,
                                       int32_t end, ValidationSum& sum) const {
    std::vector<double> q(K_);
    for (int32_t j = begin; j < end; ++j) {
        if (t_.y_val[j] < 0) continue;
        clipped_softmax_rows(&F_val[std::size_t(j) * K_], 1, K_, q.data());
        // Clipped probabilities need not sum to 1, so the label's share is taken of their actual
        // total.
        double total = 0.0;
        for (int32_t k = 0; k < K_; ++k) total += q[k];
        sum.loss -= portable_log(q[t_.y_val[j]] / total);
        ++sum.count;
    }
}

std::unique_ptr<BoostingLoss> task_loss(bool classifier, int32_t n_classes,
                                        const Targets<double>& values,
                                        const Targets<int32_t>& labels,
                                        const std::vector<double>& w, double learning_rate) {
    if (!classifier) return std::make_unique<SquaredErrorLoss>(values, w, learning_rate);
    // One class or two share a single log-odds score, so only a count above 2 needs a column per
    // class.
    if (n_classes > 2) {
        return std::make_unique<SoftmaxLoss>(labels, w, n_classes, learning_rate);
    }
    return std::make_unique<LogisticLoss>(labels, w, learning_rate);
}

}  // namespace vantrel
