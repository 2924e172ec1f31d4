// The parts of the boosting loop that both drivers share: inputs, row sampling, early
// stopping, the time budget and truncation to the best iteration.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/call_hooks.h"
#include "core/estimators.h"
#include "core/learner/learner_choice.h"
#include "core/random.h"
#include "core/tree.h"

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

// How one fit runs beside its data: when it stops, the caller's hooks, its threads (the
// calling one included; every count gives the same model) and the split search of its trees.
struct FitSettings {
    StoppingRules rules;
    FitHooks hooks;
    int32_t n_threads = 1;
    LearnerChoice learner;
};

// Rows of one boosting iteration: all rows in order when subsample >= 1 (or not a number),
// otherwise the first k of a shuffled 0..n-1, k = trunc(n * subsample) raised to at least 1.
std::vector<int32_t> iteration_rows(int32_t n, double subsample, Mt19937& rng);

// Sample size for subsample < 1; products that are not a number or below the 32-bit range
// count as 0 and so give 1.
int32_t row_sample_size(int32_t n, double subsample);

// Reserves room for `count` trees, at most a bounded number up front: a huge tree count meant
// to be cut short by the time budget must not allocate for every tree. A negative count
// fails as an oversized reservation ("vector::reserve").
void reserve_trees(std::vector<Tree>& trees, int64_t count);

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

// Per-tree split gains per feature, kept only when the caller asked for feature gains.
class GainRecord {
public:
    GainRecord(const FitHooks& hooks, int32_t d) : hooks_(hooks), d_(d) {}

    // The buffer the next tree adds its gains to; null when none are recorded.
    std::vector<double>* next_tree();

    // Hands the caller the sums over the first `trees` trees, in tree order.
    void report(std::size_t trees) const;

private:
    const FitHooks& hooks_;
    int32_t d_;
    std::vector<std::vector<double>> per_tree_;
};

// The single commit of a successful fit: the new model, the loss history and the best
// iteration (after truncation) replace the estimator's, and it becomes fitted. The counts
// are written again from the model, since caller code run during the fit may have refitted
// the same estimator in between.
template <class Core, class Model>
void commit_fit(Core& est, Model& model, EarlyStopping& stopping, int32_t trees_per_iteration,
                const GainRecord& gains) {
    const int32_t best_iteration = stopping.truncate(model.trees, trees_per_iteration);
    gains.report(model.trees.size());
    est.model = std::move(model);
    est.validation_loss = std::move(stopping.history());
    est.best_iteration = best_iteration;
    est.fitted = true;
    sync_counts(est);
    ++est.generation;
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

// The end of every boosting iteration, in its fixed order: the validation loss (not a number
// and unrecorded when not validating) with early stopping, the time budget, then the caller's
// hook. True when training stops.
bool ends_training(int32_t it, bool validating, double loss, EarlyStopping& stopping,
                   const TimeBudget& budget, const FitHooks& hooks);

}  // namespace vantrel
