// The losses of the two estimators, as the shared boosting loop uses them: squared error for
// the regressor, the logistic loss for two classes, the softmax loss for three or more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/threads/thread_pool.h"

namespace vantrel {

// What a loss reads of the targets: n training and m validation values, both private to the fit.
template <class Target>
struct Targets {
    const Target* y = nullptr;
    int32_t n = 0;
    const Target* y_val = nullptr;
    int32_t m = 0;
};

// Scores are row-major with width() columns; the tree of column k is grown on the Newton
// statistics of that column and its output, times tree_factor(), is added to that column.
class BoostingLoss {
public:
    virtual ~BoostingLoss() = default;

    int32_t width() const { return width_; }
    double tree_factor() const { return tree_factor_; }
    // Every hessian is 1.0, and newton_statistics writes none.
    bool constant_hessian() const { return constant_hessian_; }
    // The bound of leaf values (not a number reading as the bound), or none.
    std::optional<double> leaf_limit() const { return leaf_limit_; }
    // Every row's scores start as a copy of these.
    const std::vector<double>& base_scores() const { return base_scores_; }

    // Once per iteration, before its trees, from the training scores as they stand.
    virtual void begin_iteration(const std::vector<double>& F, ThreadPool& pool) {
        (void)F;
        (void)pool;
    }
    // The gradient statistic g and the hessian h (unless constant) of every training row for
    // the tree of column k; rows are independent, so they are shared out on the pool.
    virtual void newton_statistics(int32_t k, const std::vector<double>& F, double* g, double* h,
                                   ThreadPool& pool) const = 0;
    // The loss over the validation rows.
    double validation_loss(const std::vector<double>& F_val) const;

    // The base scores and the validation loss are sums in row order. A fit whose rows lie in
    // blocks continues each sum block after block, in the blocks' order, with these.

    // The sums (base_terms() of them, from 0.0) that the base scores of n training rows come
    // from, continued over training rows begin .. end - 1 of w and the targets; an empty w
    // weighs every row 1.0.
    virtual std::size_t base_terms() const = 0;
    virtual void add_base_terms(const std::vector<double>& w, int32_t begin, int32_t end,
                                double* sums) const = 0;
    virtual std::vector<double> base_scores_from(const double* sums, int64_t n) const = 0;

    // The validation loss's sum and count, continued over validation rows begin .. end - 1.
    struct ValidationSum {
        double loss = 0.0;
        int64_t count = 0;
    };
    virtual void add_validation_terms(const std::vector<double>& F_val, int32_t begin,
                                      int32_t end, ValidationSum& sum) const = 0;
    // The mean loss of the counted rows.
    static double validation_loss_from(const ValidationSum& sum) {
        return sum.loss / static_cast<double>(sum.count);
    }

protected:
    BoostingLoss(int32_t width, double tree_factor, bool constant_hessian,
                 std::optional<double> leaf_limit, int32_t n, int32_t m)
        : width_(width),
          tree_factor_(tree_factor),
          constant_hessian_(constant_hessian),
          leaf_limit_(leaf_limit),
          n_(n),
          m_(m) {}

    // The base scores of the loss's own training rows.
    void set_base_scores(const std::vector<double>& w);

    std::vector<double> base_scores_;

private:
    int32_t width_;
    double tree_factor_;
    bool constant_hessian_;
    std::optional<double> leaf_limit_;
    int32_t n_;  // training rows
    int32_t m_;  // validation rows
};

// Residuals y - F with unit hessians; base score the weighted mean; leaf values unbounded;
// validation loss the mean squared error.
class SquaredErrorLoss final : public BoostingLoss {
public:
    SquaredErrorLoss(const Targets<double>& targets, const std::vector<double>& w,
                     double learning_rate);
    void newton_statistics(int32_t k, const std::vector<double>& F, double* g, double* h,
                           ThreadPool& pool) const override;
    std::size_t base_terms() const override;
    void add_base_terms(const std::vector<double>& w, int32_t begin, int32_t end,
                        double* sums) const override;
    std::vector<double> base_scores_from(const double* sums, int64_t n) const override;
    void add_validation_terms(const std::vector<double>& F_val, int32_t begin, int32_t end,
                              ValidationSum& sum) const override;

private:
    Targets<double> t_;
};

// The classification losses: g is the label indicator minus the clipped probability p,
// h = max((1 - p) p, 1e-10), and leaf values lie within -20..20.

// Labels 0 or 1 (a class count of 1 or 2); one log-odds score per row; the trees are
// scaled by the learning rate alone. Validation labels below 0 are skipped.
class LogisticLoss final : public BoostingLoss {
public:
    LogisticLoss(const Targets<int32_t>& labels, const std::vector<double>& w,
                 double learning_rate);
    void newton_statistics(int32_t k, const std::vector<double>& F, double* g, double* h,
                           ThreadPool& pool) const override;
    std::size_t base_terms() const override;
    void add_base_terms(const std::vector<double>& w, int32_t begin, int32_t end,
                        double* sums) const override;
    std::vector<double> base_scores_from(const double* sums, int64_t n) const override;
    void add_validation_terms(const std::vector<double>& F_val, int32_t begin, int32_t end,
                              ValidationSum& sum) const override;

private:
    Targets<int32_t> t_;
};

// K >= 3 classes, K scores per row; the clipped softmax of every row is taken once per
// iteration and serves all K trees; the trees are scaled by learning_rate * tree_scale().
class SoftmaxLoss final : public BoostingLoss {
public:
    SoftmaxLoss(const Targets<int32_t>& labels, const std::vector<double>& w, int32_t n_classes,
                double learning_rate);
    // (K - 1) / K.
    static double tree_scale(int32_t n_classes);
    void begin_iteration(const std::vector<double>& F, ThreadPool& pool) override;
    void newton_statistics(int32_t k, const std::vector<double>& F, double* g, double* h,
                           ThreadPool& pool) const override;
    std::size_t base_terms() const override;
    void add_base_terms(const std::vector<double>& w, int32_t begin, int32_t end,
                        double* sums) const override;
    std::vector<double> base_scores_from(const double* sums, int64_t n) const override;
    void add_validation_terms(const std::vector<double>& F_val, int32_t begin, int32_t end,
                              ValidationSum& sum) const override;

private:
    Targets<int32_t> t_;
    int32_t K_;
    std::vector<double> P_;
};

// The loss of a task: squared error over `values` for regression, else the classifier's loss
// of n_classes over `labels` (softmax from three classes, the logistic loss below).
std::unique_ptr<BoostingLoss> task_loss(bool classifier, int32_t n_classes,
                                        const Targets<double>& values,
                                        const Targets<int32_t>& labels,
                                        const std::vector<double>& w, double learning_rate);

}  // namespace vantrel
