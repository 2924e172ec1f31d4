/*
 * Turns fitted trees into raw scores, probabilities and class labels. Raw scores start at the base
 * score and gain the scaled output of one tree after another, with the poll checked before each
 * tree. Two-class models use one score per row and a sigmoid; the others use a row-major matrix
 * with one column per class and a softmax.
 */
#include "predict.h"

#include <cmath>
#include <stdexcept>

#include "evaluate_tree.h"
#include "probability.h"

namespace vantrel {

namespace {

std::vector<double> sum_trees(const std::vector<Tree>& trees, double base, double learning_rate,
                              const double* X, int32_t n, int32_t n_features, const Poll& poll) {
    std::vector<double> scores(n, base);
    for (const Tree& tree : trees) {
        check(poll);
        const std::vector<double> out = evaluate_tree(tree, X, n, n_features);
        for (int32_t i = 0; i < n; ++i) scores[i] = std::fma(learning_rate, out[i], scores[i]);
    }
    return scores;
}

// Row-major n x width scores; a negative row count (a count of 2^31 or more held in 32 bits)
// fails as an oversized vector would, whatever the width.
std::vector<double> score_matrix(int32_t n, int32_t width) {
    // Without this test, a negative n with width 0 would multiply to size 0 and quietly give an
    // empty vector.
    if (n < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    return std::vector<double>(size_t(n) * size_t(width));
}

}  // namespace

std::vector<double> predict_regressor(const RegressorModel& model, const double* X, int32_t n,
                                      const Poll& poll) {
    return sum_trees(model.trees, model.base_score, model.learning_rate, X, n, model.n_features,
                     poll);
}

std::vector<double> predict_raw(const ClassifierModel& model, const double* X, int32_t n,
                                const Poll& poll) {
    return sum_trees(model.trees, model.base_scores[0], model.learning_rate, X, n,
                     model.n_features, poll);
}

int32_t output_width(const ClassifierModel& model) {
    return model.n_classes == 2 ? 2 : model.n_classes;
}

std::vector<double> predict_raw_multi(const ClassifierModel& model, const double* X, int32_t n,
                                      const Poll& poll) {
    const int32_t K = model.n_classes;
    std::vector<double> scores = score_matrix(n, K > 0 ? K : 0);
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t k = 0; k < K; ++k) scores[size_t(i) * K + k] = model.base_scores[k];
    }
    // Must come before the division by K below.
    if (K <= 0) return scores;
    // Only whole rounds of K trees are used: 7 trees with K = 3 make 2 rounds, and the last tree
    // is not read.
    const size_t iterations = model.trees.size() / size_t(K);
    const double factor = model.learning_rate * model.tree_scale;
    for (size_t it = 0; it < iterations; ++it) {
        for (int32_t k = 0; k < K; ++k) {
            check(poll);
            const std::vector<double> out =
                evaluate_tree(model.trees[it * K + k], X, n, model.n_features);
            for (int32_t i = 0; i < n; ++i) {
                double& s = scores[size_t(i) * K + k];
                s = std::fma(factor, out[i], s);
            }
        }
    }
    return scores;
}

std::vector<double> predict_proba(const ClassifierModel& model, const double* X, int32_t n,
                                  const Poll& poll) {
    if (model.n_classes == 2) {
        const std::vector<double> raw = predict_raw(model, X, n, poll);
        std::vector<double> proba(size_t(n) * 2);
        for (int32_t i = 0; i < n; ++i) {
            // Column 1 holds the probability of class 1 and column 0 its complement, so the pair
            // needs no renormalising.
            const double p = clip_probability(sigmoid(raw[i]));
            proba[2 * size_t(i)] = 1.0 - p;
            proba[2 * size_t(i) + 1] = p;
        }
        return proba;
    }
    const int32_t K = model.n_classes;
    std::vector<double> proba = predict_raw_multi(model, X, n, poll);
    std::vector<double> q(K > 0 ? K : 0);
    for (int32_t i = 0; i < n && K > 0; ++i) {
        double* row = &proba[size_t(i) * K];
        // The softmax goes to q because row is still its input; the raw scores are overwritten
        // only once the total is known.
        clipped_softmax(row, K, q.data());
        double total = 0.0;
        for (int32_t k = 0; k < K; ++k) total += q[k];
        for (int32_t k = 0; k < K; ++k) row[k] = q[k] / total;
    }
    return proba;
}

// Picks the column with the largest probability. The strict comparison lets the lowest class win a
// tie, so {0.4, 0.4, 0.2} gives 0. A not-a-number in column 0 also gives class 0, since nothing
// compares greater than it. With a width of 1 or less, proba is not read and every row gets class
// 0.
std::vector<int64_t> predict_classes(const std::vector<double>& proba, int32_t n, int32_t width) {
    std::vector<int64_t> classes(n, 0);
    if (width <= 1) return classes;
    for (int32_t i = 0; i < n; ++i) {
        const double* row = &proba[size_t(i) * width];
        double best = row[0];
        for (int32_t k = 1; k < width; ++k) {
            if (row[k] > best) {
                best = row[k];
                classes[i] = k;
            }
        }
    }
    return classes;
}

}  // namespace vantrel
