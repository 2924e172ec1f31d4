/*
 * Fits a boosted regressor to squared error: the scores start at the weighted mean of y, and each
 * iteration grows a tree on the current residuals and adds its scaled output to the scores.
 * Validation rows, when given, carry their own running scores through the same trees and supply
 * the loss used for stopping. The finished model is handed to the estimator at the end.
 */
#include "regressor_fit.h"

#include <cmath>
#include <limits>
#include <vector>

#include "evaluate_tree.h"
#include "learner/tree_grower.h"

namespace vantrel {

namespace {

double weighted_mean(const std::vector<double>& w, const double* y, int32_t n) {
    if (n == 0) return 0.0;
    double sum_w = 0.0;
    double sum_wy = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        sum_w += w[i];
        sum_wy = std::fma(w[i], y[i], sum_wy);
    }
    // The small term keeps all-zero weights from dividing zero by zero; weights 1 and 3 with y of
    // 2 and 6 give about 20 / 4 = 5.
    return sum_wy / (sum_w + 1e-15);
}

// Adds the learning-rate-scaled output of `tree` to the running scores.
void add_tree(const Tree& tree, const double* X, int32_t n, int32_t d, double learning_rate,
              std::vector<double>& scores) {
    const std::vector<double> out = evaluate_tree(tree, X, n, d);
    for (int32_t i = 0; i < n; ++i) scores[i] = std::fma(learning_rate, out[i], scores[i]);
}

double mean_squared_error(const double* y, const std::vector<double>& scores, int32_t m) {
    double acc = 0.0;
    for (int32_t j = 0; j < m; ++j) {
        const double e = y[j] - scores[j];
        acc = std::fma(e, e, acc);
    }
    // m must be above 0, which holds because the caller computes a loss only when validating.
    return acc / static_cast<double>(m);
}

}  // namespace

void fit_regressor(VantrelRegressorCore& est, const TrainingSet& train, const double* y,
                   const ValidationRows& val, const double* y_val, const StoppingRules& rules,
                   const FitHooks& hooks) {
    const BoostParams& params = est.params;
    const int32_t n = train.n;
    const int32_t d = train.d;
    const TimeBudget budget(rules.time_limit);

    RegressorModel model;
    model.n_features = d;
    model.learning_rate = params.learning_rate;
    model.base_score = weighted_mean(train.weights, y, n);
    std::vector<double> scores(n, model.base_score);
    const bool validating = val.m > 0;
    std::vector<double> val_scores(validating ? val.m : 0, model.base_score);
    reserve_trees(model.trees, params.n_estimators);

    // Row sampling and tree growing draw from this one generator in turn, so changing the order or
    // number of draws changes every later tree for a given seed.
    Mt19937 rng(params.random_state);
    EarlyStopping stopping(rules.early_stopping_rounds);
    GainRecord gains(hooks, d);
    // The same 1 for each row in every iteration, so it is built once; sample weights go to the
    // grower separately.
    const std::vector<double> unit(n, 1.0);
    std::vector<double> residuals(n);
    TreeGrower grower(train.X, n, d, params, true);
    for (int32_t it = 1; it <= params.n_estimators; ++it) {
        check(hooks.poll);
        // Residuals must be taken before this iteration's tree is added to the scores.
        for (int32_t i = 0; i < n; ++i) residuals[i] = y[i] - scores[i];
        const std::vector<int32_t> rows = iteration_rows(n, params.subsample, rng);
        model.trees.push_back(grower.grow(residuals.data(), unit.data(), train.weights.data(),
                                          rows, rng, hooks.poll, gains.next_tree()));
        const Tree& tree = model.trees.back();
        // Covers all n rows, including those left out of the sample, because the next residuals
        // are computed for every row.
        add_tree(tree, train.X, n, d, params.learning_rate, scores);
        double loss = std::numeric_limits<double>::quiet_NaN();
        if (validating) {
            add_tree(tree, val.X, val.m, d, params.learning_rate, val_scores);
            loss = mean_squared_error(y_val, val_scores, val.m);
        }
        // Checked after the tree is stored, so the iteration that ends training has its tree in
        // the model.
        if (ends_training(it, validating, loss, stopping, budget, hooks)) break;
    }

    // Until this call the model is a local, so an exception from the poll or the grower leaves est
    // unchanged.
    commit_fit(est, model, stopping, 1, gains);
}

}  // namespace vantrel
