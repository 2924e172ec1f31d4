// The parts of the boosting loop that both drivers share: inputs, row sampling, early
// stopping, the time budget and truncation to the best iteration.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "random.h"
#include "tree.h"

namespace vantrel {

// Row-major training matrix of n rows and d features, with one weight per row.
struct TrainingSet {
    const double* X = nullptr;
    int32_t n = 0;
    int32_t d = 0;
    std::vector<double> weights;
};

// The validation matrix; in use only when m > 0.
struct ValidationRows {
    const double* X = nullptr;
    int32_t m = 0;
};

struct StoppingRules {
    int32_t early_stopping_rounds = 0;
    double time_limit = 0.0;
};

// Rows of one boosting iteration: all rows in order when subsample >= 1 (or not a number),
// otherwise the first k of a shuffled 0..n-1, k = trunc(n * subsample) raised to at least 1.
std::vector<int32_t> iteration_rows(int32_t n, double subsample, Mt19937& rng);

// Sample size for subsample < 1; products that are not a number or below the 32-bit range
// count as 0 and so give 1.
int32_t row_sample_size(int32_t n, double subsample);

// Tracks the validation loss per iteration and decides when to stop.
class EarlyStopping {
public:
    explicit EarlyStopping(int32_t rounds) : rounds_(rounds) {}

    // Records the loss of iteration `it` (counted from 1); true when training should stop.
    bool record(int32_t it, double loss);

    // Keeps the trees of the best iteration when early stopping was active and some
    // iteration improved; returns best_iteration as the estimators report it.
    int32_t truncate(std::vector<Tree>& trees, int32_t trees_per_iteration) const;

    std::vector<double>& history() { return history_; }

private:
    int32_t rounds_;
    double best_loss_ = std::numeric_limits<double>::infinity();
    int32_t best_iter_ = 0;
    std::vector<double> history_;
};

// The single commit of a successful fit: the new model, the loss history and the best
// iteration (after truncation) replace the estimator's, and it becomes fitted.
template <class Core, class Model>
void commit_fit(Core& est, Model& model, EarlyStopping& stopping, int32_t trees_per_iteration) {
    const int32_t best_iteration = stopping.truncate(model.trees, trees_per_iteration);
    est.model = std::move(model);
    est.validation_loss = std::move(stopping.history());
    est.best_iteration = best_iteration;
    est.fitted = true;
}

// Wall-clock budget on the monotonic clock; a limit of 0 or less (or not a number) never expires.
class TimeBudget {
public:
    explicit TimeBudget(double limit) : limit_(limit), start_(std::chrono::steady_clock::now()) {}
    bool expired() const;

private:
    double limit_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace vantrel
