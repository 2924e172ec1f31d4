/*
 * Trains a boosted classifier with one loop for both cases: up to two classes use a single
 * log-odds column, more use one column and one tree per class. Each iteration turns the current
 * scores into probabilities and gradients, grows its trees on one shared row draw, adds their
 * scaled output to the training and validation scores, and asks ends_training whether to go on.
 * The label checks have to come before fit_classifier, which indexes by label without testing
 * again. One generator serves both the row draws and the tree growing, so changing the order of
 * draws changes the fit.
 */
#include "classifier_fit.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "evaluate_tree.h"
#include "learner/tree_grower.h"
#include "probability.h"

namespace vantrel {

namespace {

// Largest label whose class count still fits a signed 32-bit integer.
constexpr int64_t kMaxLabel = 2147483646;

// Two classes or fewer start from the log-odds of the weighted share of label 1, more from the
// logarithm of each class's weighted share. Weights 1, 1, 2 with labels 0, 1, 1 give p = 0.75 and
// a score of log(3), about 1.0986.
std::vector<double> base_scores(const std::vector<double>& w, const int64_t* y, int32_t n,
                                int32_t n_classes, bool multiclass) {
    if (!multiclass) {
        double sum_w = 0.0;
        double sum_wy = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            sum_w += w[i];
            sum_wy = std::fma(w[i], static_cast<double>(y[i]), sum_wy);
        }
        const double p = clip_probability(n > 0 ? sum_wy / (sum_w + 1e-15) : 0.0);
        return {std::log(p / (1.0 - p))};
    }
    std::vector<double> class_weight(n_classes, 0.0);
    double sum_w = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        class_weight[y[i]] += w[i];
        sum_w += w[i];
    }
    // The addend keeps the division defined when every weight is 0.
    const double total = sum_w + 1e-15;
    std::vector<double> scores(n_classes);
    // A class index that does not occur in the rows has a share of 0, so the clip has to come
    // before the logarithm.
    for (int32_t k = 0; k < n_classes; ++k) scores[k] = std::log(clip_probability(class_weight[k] / total));
    return scores;
}

// Rows start as copies of the base scores.
std::vector<double> start_scores(const std::vector<double>& base, int32_t rows) {
    std::vector<double> scores;
    scores.reserve(size_t(rows) * base.size());
    for (int32_t i = 0; i < rows; ++i) scores.insert(scores.end(), base.begin(), base.end());
    return scores;
}

double binary_log_loss(const int64_t* y, const std::vector<double>& F, int32_t m) {
    double loss = 0.0;
    int32_t count = 0;
    for (int32_t j = 0; j < m; ++j) {
        // Negative labels mark rows to leave out; they count in neither the sum nor the divisor.
        if (y[j] < 0) continue;
        const double p = clip_probability(sigmoid(F[j]));
        loss -= y[j] == 1 ? std::log(p) : std::log(1.0 - p);
        ++count;
    }
    return loss / static_cast<double>(count);
}

double multiclass_log_loss(const int64_t* y, const std::vector<double>& F, int32_t m, int32_t K) {
    std::vector<double> q(K);
    double loss = 0.0;
    int32_t count = 0;
    for (int32_t j = 0; j < m; ++j) {
        if (y[j] < 0) continue;
        clipped_softmax(&F[size_t(j) * K], K, q.data());
        // Clipping can move the sum away from 1, so the label's probability is divided by the
        // actual total.
        double total = 0.0;
        for (int32_t k = 0; k < K; ++k) total += q[k];
        loss -= std::log(q[y[j]] / total);
        ++count;
    }
    return loss / static_cast<double>(count);
}

// Adds factor x the tree's output to column k of row-major scores of the given width.
void add_tree(const Tree& tree, const double* X, int32_t rows, int32_t d, double factor,
              std::vector<double>& scores, int32_t width, int32_t k) {
    const std::vector<double> out = evaluate_tree(tree, X, rows, d);
    for (int32_t i = 0; i < rows; ++i) {
        double& s = scores[size_t(i) * width + k];
        // Fused, so that factor times output is not rounded before the addition.
        s = std::fma(factor, out[i], s);
    }
}

}  // namespace

// class_count adds 1 to the largest label, and the upper bound keeps that result within
// 2147483647. A negative label would index before the start of the class arrays.
void check_training_labels(const int64_t* y, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        if (y[i] < 0 || y[i] > kMaxLabel) {
            throw std::invalid_argument("y_idx must hold class indices from 0 to 2147483646");
        }
    }
}

// The result is the largest label plus 1, not the number of distinct labels: labels 0 and 3 give
// 4, and no rows give 0.
int32_t class_count(const int64_t* y, int32_t n) {
    int64_t largest = -1;
    for (int32_t i = 0; i < n; ++i) {
        if (y[i] > largest) largest = y[i];
    }
    return static_cast<int32_t>(largest + 1);
}

// Too large a label would index past the class probabilities, while negative ones pass and are
// skipped by the loss. At least one row has to remain, or the mean loss would be 0 / 0.
void check_validation_labels(const int64_t* y_val, int32_t m, int32_t n_classes) {
    bool seen = false;
    for (int32_t j = 0; j < m; ++j) {
        if (y_val[j] >= n_classes) {
            throw std::invalid_argument("validation labels must be less than the number of classes");
        }
        seen = seen || y_val[j] >= 0;
    }
    if (m > 0 && !seen) {
        throw std::invalid_argument("validation set has no rows with a class seen in training");
    }
}

void fit_classifier(VantrelClassifierCore& est, const TrainingSet& train, const int64_t* y,
                    int32_t n_classes, const ValidationRows& val, const int64_t* y_val,
                    const StoppingRules& rules, const FitHooks& hooks) {
    const BoostParams& params = est.params;
    const int32_t n = train.n;
    const int32_t d = train.d;
    const int32_t K = n_classes;
    const TimeBudget budget(rules.time_limit);
    Mt19937 rng(params.random_state);

    ClassifierModel model;
    model.n_features = d;
    model.n_classes = K;
    model.learning_rate = params.learning_rate;
    model.multiclass = K > 2;
    model.trees_per_iteration = model.multiclass ? K : 1;
    model.tree_scale = model.multiclass ? static_cast<double>(K - 1) / static_cast<double>(K) : 1.0;
    model.base_scores = base_scores(train.weights, y, n, K, model.multiclass);

    const int32_t width = model.trees_per_iteration;
    const bool validating = val.m > 0;
    std::vector<double> F = start_scores(model.base_scores, n);
    // Without validation rows this stays empty, and the loop does not touch it.
    std::vector<double> F_val = start_scores(model.base_scores, validating ? val.m : 0);
    reserve_trees(model.trees, int64_t(width) * params.n_estimators);

    EarlyStopping stopping(rules.early_stopping_rounds);
    GainRecord gains(hooks, d);
    std::vector<double> g(n);
    std::vector<double> p(n);
    std::vector<double> P(model.multiclass ? size_t(n) * K : 0);
    const double class_factor = params.learning_rate * model.tree_scale;
    TreeGrower grower(train.X, n, d, params, false);
    for (int32_t it = 1; it <= params.n_estimators; ++it) {
        check(hooks.poll);
        if (model.multiclass) {
            // All class probabilities are taken before the first tree, since add_tree changes F
            // between the classes of one iteration.
            for (int32_t i = 0; i < n; ++i) clipped_softmax(&F[size_t(i) * K], K, &P[size_t(i) * K]);
        }
        // Drawn once, before the iteration's trees use the generator, and shared by all of them.
        const std::vector<int32_t> rows = iteration_rows(n, params.subsample, rng);
        for (int32_t k = 0; k < width; ++k) {
            for (int32_t i = 0; i < n; ++i) {
                if (model.multiclass) {
                    p[i] = P[size_t(i) * K + k];
                    g[i] = (y[i] == k ? 1.0 : 0.0) - p[i];
                } else {
                    p[i] = clip_probability(sigmoid(F[i]));
                    g[i] = static_cast<double>(y[i]) - p[i];
                }
            }
            // A new gain buffer is asked for with each tree, so the recorded gains stay in step
            // with model.trees.
            model.trees.push_back(grower.grow(g.data(), p.data(), train.weights.data(), rows, rng,
                                              hooks.poll, gains.next_tree()));
            // The binary update uses the learning rate alone.
            const double factor = model.multiclass ? class_factor : params.learning_rate;
            // Every training row is updated, drawn or not, because the next iteration computes
            // gradients for all n rows.
            add_tree(model.trees.back(), train.X, n, d, factor, F, width, k);
            if (validating) add_tree(model.trees.back(), val.X, val.m, d, factor, F_val, width, k);
        }
        double loss = std::numeric_limits<double>::quiet_NaN();
        if (validating) {
            loss = model.multiclass ? multiclass_log_loss(y_val, F_val, val.m, K)
                                    : binary_log_loss(y_val, F_val, val.m);
        }
        if (ends_training(it, validating, loss, stopping, budget, hooks)) break;
    }

    // This function does not write est before this point, so an exception out of the loop commits
    // nothing.
    commit_fit(est, model, stopping, width, gains);
}

}  // namespace vantrel
