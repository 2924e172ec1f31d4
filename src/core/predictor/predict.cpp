#include "predict.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "block_evaluator.h"
#include "core/kernels/probability.h"
#include "core/threads/thread_pool.h"
#include "flat_forest.h"

namespace vantrel {

namespace {

// Trees evaluated between two polls within a block of rows.
constexpr std::size_t kTreesPerPoll = 16;

// The first `count` trees in flat form.
FlatForest flatten(const std::vector<Tree>& trees, std::size_t count, int32_t n_features) {
    FlatForest forest(n_features);
    for (std::size_t t = 0; t < count; ++t) forest.add(trees[t]);
    return forest;
}

// Trees whose iteration is among the first n_iterations, at `per_iteration` trees each.
std::size_t trees_used(std::size_t stored, int32_t per_iteration, int32_t n_iterations) {
    if (n_iterations < 0) throw std::invalid_argument("n_iterations must be non-negative");
    const std::size_t iterations = stored / std::size_t(per_iteration);
    return std::min(iterations, std::size_t(n_iterations)) * std::size_t(per_iteration);
}

// Adds factor times the output of tree t to column t % width of the row-major scores, tree
// by tree in order, all trees over one block of rows before the next block. Blocks are shared
// among at most n_threads threads, none more than there are runs of blocks; only the calling
// thread polls.
void add_forest(const FlatForest& forest, double factor, const double* X, int32_t n,
                std::vector<double>& scores, int32_t width, const Poll& poll, int32_t n_threads) {
    if (forest.size() == 0) return;
    ThreadPool pool(static_cast<int32_t>(std::min<int64_t>(n_threads, block_runs(n))));
    std::vector<BlockEvaluator> evaluators(pool.size(), BlockEvaluator(forest.n_features()));
    for_each_block(pool, evaluators, X, n, [&](BlockEvaluator& block, int32_t start) {
        double* block_scores = scores.data() + std::size_t(start) * std::size_t(width);
        const bool polls = pool.on_calling_thread();
        for (std::size_t t = 0; t < forest.size(); ++t) {
            if (polls && t % kTreesPerPoll == 0) check(poll);
            block.add_tree(forest.tree(t), factor, block_scores + t % std::size_t(width), width);
        }
    });
}

std::vector<double> sum_trees(const std::vector<Tree>& trees, double base, double learning_rate,
                              const double* X, int32_t n, int32_t n_features, const Poll& poll,
                              int32_t n_iterations, int32_t n_threads) {
    std::vector<double> scores(n, base);
    const FlatForest forest = flatten(trees, trees_used(trees.size(), 1, n_iterations), n_features);
    add_forest(forest, learning_rate, X, n, scores, 1, poll, n_threads);
    return scores;
}

// Row-major n x width scores; a negative row count (a count of 2^31 or more held in 32 bits)
// fails as an oversized vector would, whatever the width.
std::vector<double> score_matrix(int32_t n, int32_t width) {
    if (n < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    return std::vector<double>(size_t(n) * size_t(width));
}

}  // namespace

std::vector<double> predict_regressor(const RegressorModel& model, const double* X, int32_t n,
                                      const Poll& poll, int32_t n_iterations, int32_t n_threads) {
    return sum_trees(model.trees, model.base_score, model.learning_rate, X, n, model.n_features,
                     poll, n_iterations, n_threads);
}

std::vector<double> predict_raw(const ClassifierModel& model, const double* X, int32_t n,
                                const Poll& poll, int32_t n_iterations, int32_t n_threads) {
    return sum_trees(model.trees, model.base_scores[0], model.learning_rate, X, n,
                     model.n_features, poll, n_iterations, n_threads);
}

int32_t output_width(const ClassifierModel& model) {
    return model.n_classes == 2 ? 2 : model.n_classes;
}

std::vector<double> predict_raw_multi(const ClassifierModel& model, const double* X, int32_t n,
                                      const Poll& poll, int32_t n_iterations, int32_t n_threads) {
    const int32_t K = model.n_classes;
    std::vector<double> scores = score_matrix(n, K > 0 ? K : 0);
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t k = 0; k < K; ++k) scores[size_t(i) * K + k] = model.base_scores[k];
    }
    if (K <= 0) return scores;
    const FlatForest forest =
        flatten(model.trees, trees_used(model.trees.size(), K, n_iterations), model.n_features);
    add_forest(forest, model.learning_rate * model.tree_scale, X, n, scores, K, poll, n_threads);
    return scores;
}

std::vector<double> predict_proba(const ClassifierModel& model, const double* X, int32_t n,
                                  const Poll& poll, int32_t n_iterations, int32_t n_threads) {
    if (model.n_classes == 2) {
        const std::vector<double> raw = predict_raw(model, X, n, poll, n_iterations, n_threads);
        std::vector<double> proba(size_t(n) * 2);
        for (int32_t i = 0; i < n; ++i) {
            const double p = clip_probability(sigmoid(raw[i]));
            proba[2 * size_t(i)] = 1.0 - p;
            proba[2 * size_t(i) + 1] = p;
        }
        return proba;
    }
    const int32_t K = model.n_classes;
    std::vector<double> proba = predict_raw_multi(model, X, n, poll, n_iterations, n_threads);
    std::vector<double> q(K > 0 ? K : 0);
    for (int32_t i = 0; i < n && K > 0; ++i) {
        double* row = &proba[size_t(i) * K];
        clipped_softmax(row, K, q.data());
        double total = 0.0;
        for (int32_t k = 0; k < K; ++k) total += q[k];
        for (int32_t k = 0; k < K; ++k) row[k] = q[k] / total;
    }
    return proba;
}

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
