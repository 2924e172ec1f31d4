// Ensemble sums and transforms of the prediction methods. Every count comes from the model.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "core/call_hooks.h"
#include "core/models.h"
#include "core/threads/thread_pool.h"

namespace vantrel {

constexpr int32_t kAllIterations = std::numeric_limits<int32_t>::max();

// How one prediction runs.
struct PredictOptions {
    Poll poll;  // runs between groups of trees within each block of rows
    // Only the trees of the first n_iterations boosting iterations; negative counts are rejected.
    int32_t n_iterations = kAllIterations;
    // The rows are shared among this many threads (the calling one included); every count gives
    // the same values.
    int32_t n_threads = 1;
};

// base_score plus learning_rate times every tree's output, tree by tree.
std::vector<double> predict_regressor(const RegressorModel& model, const double* X, int32_t n,
                                      const PredictOptions& options = {});

// Two-class raw scores (log-odds of class 1): base_scores[0] plus learning_rate times each tree.
std::vector<double> predict_raw(const ClassifierModel& model, const double* X, int32_t n,
                                const PredictOptions& options = {});

// Raw scores of every other class count K, row-major n x K: the base scores plus
// learning_rate * tree_scale times tree i*K + k for every complete iteration i.
std::vector<double> predict_raw_multi(const ClassifierModel& model, const double* X, int32_t n,
                                      const PredictOptions& options = {});

// Class probabilities, row-major n x 2 for two classes (1 - p, p), n x K otherwise.
std::vector<double> predict_proba(const ClassifierModel& model, const double* X, int32_t n,
                                  const PredictOptions& options = {});

// The probabilities of n rows of raw scores of the model's own form (one per row for two
// classes, K otherwise), output_width(model) per row.
std::vector<double> probabilities(const ClassifierModel& model, const std::vector<double>& raw,
                                  int32_t n);
// The same into proba, the rows shared out on the pool.
void probabilities(const ClassifierModel& model, const double* raw, int32_t n, double* proba,
                   ThreadPool& pool);

// Width of the probability and multi-class raw-score rows.
int32_t output_width(const ClassifierModel& model);

// Index of the first largest probability of each row; a not-a-number value never wins.
std::vector<int64_t> predict_classes(const std::vector<double>& proba, int32_t n, int32_t width);

}  // namespace vantrel
