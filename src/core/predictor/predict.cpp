/*
 * Computes raw scores by adding a flattened forest to a copy of the base scores, then turns them
 * into probabilities and class indices. The regressor and classifier entry points differ only in
 * the ForestSum they hand to raw_scores. Probabilities are worked out in place over ranges of
 * rows, on a caller's pool or on the calling thread alone, and predict_classes reads their
 * row-major result.
 */
#include "predict.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/kernels/probability.h"
#include "core/threads/grains.h"
#include "core/threads/thread_pool.h"
#include "flat_forest.h"
#include "forest_scorer.h"
#include "forest_sum.h"

namespace vantrel {

namespace {

// The raw scores of the first options.n_iterations iterations of trees under sum.
std::vector<double> raw_scores(const ForestSum& sum, const std::vector<Tree>& trees,
                               int32_t n_features, const double* X, int32_t n,
                               const PredictOptions& options) {
    std::vector<double> scores = start_scores(sum, n);
    // Zero columns must leave before scoring, since the scorer picks a tree's column as a
    // remainder by the stride.
    if (sum.columns <= 0) return scores;
    const std::size_t used = trees_used(sum, trees.size(), options.n_iterations);
    if (used == 0) return scores;
    FlatForest forest(n_features);
    // Only the trees in use are flattened, so tree t of the forest is tree t of the model and the
    // range 0..used covers all of it.
    for (std::size_t t = 0; t < used; ++t) forest.add(trees[t]);
    // No more threads than there are runs of blocks to share.
    ThreadPool pool(static_cast<int32_t>(std::min<int64_t>(options.n_threads, block_runs(n))));
    // Starting at tree 0 keeps the columns aligned: with 3 columns, tree 7 adds to column 7 % 3 =
    // 1.
    ForestScorer(pool, forest.n_features(), n)
        .add(forest, 0, used, sum.factor, ScoredRows{X, n, scores.data(), sum.columns},
             options.poll);
    return scores;
}

}  // namespace

std::vector<double> predict_regressor(const RegressorModel& model, const double* X, int32_t n,
                                      const PredictOptions& options) {
    return raw_scores(forest_sum(model), model.trees, model.n_features, X, n, options);
}

// Gives one column whatever n_classes holds; the choice by class count is made in predict_proba.
std::vector<double> predict_raw(const ClassifierModel& model, const double* X, int32_t n,
                                const PredictOptions& options) {
    return raw_scores(two_class_sum(model), model.trees, model.n_features, X, n, options);
}

std::vector<double> predict_raw_multi(const ClassifierModel& model, const double* X, int32_t n,
                                      const PredictOptions& options) {
    return raw_scores(multi_class_sum(model), model.trees, model.n_features, X, n, options);
}

int32_t output_width(const ClassifierModel& model) {
    return model.n_classes == 2 ? 2 : model.n_classes;
}

void probabilities(const ClassifierModel& model, const double* raw, int32_t n, double* proba,
                   ThreadPool& pool) {
    const int32_t K = model.n_classes;
    if (K != 2 && K <= 0) return;
    // Each range writes only the proba rows b..e-1, so the threads need no locking between them.
    parallel_for(pool, n, kRowGrain, [&](int64_t b, int64_t e) {
        if (K == 2) {
            // p of a block of rows first, in one vectorised pass.
            constexpr int64_t kBlock = 256;
            double p[kBlock];
            for (int64_t s = b; s < e; s += kBlock) {
                // The last block may be short: a range of 600 rows is taken as 256, 256 and 88.
                const int64_t m = std::min(kBlock, e - s);
                clipped_sigmoid_rows(raw + s, std::size_t(m), p);
                for (int64_t i = 0; i < m; ++i) {
                    proba[2 * (s + i)] = 1.0 - p[i];
                    proba[2 * (s + i) + 1] = p[i];
                }
            }
            // Ends this range only; the other ranges run their own call of the lambda.
            return;
        }
        // q points at row b, so the loops below count rows from the start of the range.
        double* q = proba + b * K;
        clipped_softmax_rows(raw + b * K, std::size_t(e - b), K, q);
        // Divides each row by its own sum, so that its K values add up to 1 within rounding.
        for (int64_t i = 0; i < e - b; ++i) {
            double total = 0.0;
            for (int32_t k = 0; k < K; ++k) total += q[i * K + k];
            for (int32_t k = 0; k < K; ++k) q[i * K + k] /= total;
        }
    });
}

std::vector<double> probabilities(const ClassifierModel& model, const std::vector<double>& raw,
                                  int32_t n) {
    const int32_t width = output_width(model);
    // A negative class count is taken as width 0, which gives an empty result instead of a huge
    // size.
    std::vector<double> proba(size_t(n) * size_t(width > 0 ? width : 0));
    ThreadPool calling_thread(1);
    probabilities(model, raw.data(), n, proba.data(), calling_thread);
    return proba;
}

std::vector<double> predict_proba(const ClassifierModel& model, const double* X, int32_t n,
                                  const PredictOptions& options) {
    // forest_sum and probabilities both branch on n_classes == 2, so the layout of the raw scores
    // matches what the transform reads.
    return probabilities(model, raw_scores(forest_sum(model), model.trees, model.n_features,
                                           X, n, options),
                         n);
}

std::vector<int64_t> predict_classes(const std::vector<double>& proba, int32_t n, int32_t width) {
    std::vector<int64_t> classes(n, 0);
    // With a single column the answer is class 0 for every row, and with none there is no row[0]
    // to read.
    if (width <= 1) return classes;
    for (int32_t i = 0; i < n; ++i) {
        const double* row = &proba[size_t(i) * width];
        double best = row[0];
        for (int32_t k = 1; k < width; ++k) {
            // The strict comparison keeps the first of equal values: 0.2, 0.4, 0.4 gives class 1.
            if (row[k] > best) {
                best = row[k];
                classes[i] = k;
            }
        }
    }
    return classes;
}

}  // namespace vantrel
