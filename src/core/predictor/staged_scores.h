// The raw scores of a model after each of its boosting iterations in turn: the forest is
// flattened once, and each stage adds one iteration's trees to running scores. Every row adds
// its trees in order with one fused multiply-add each, so the scores after stage k have the
// bits of a prediction from the first k iterations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/call_hooks.h"
#include "core/threads/thread_pool.h"
#include "flat_forest.h"
#include "forest_scorer.h"
#include "forest_sum.h"

namespace vantrel {

class StagedScores {
public:
    // Over the n rows of the row-major X, which must outlive this, as the trees need not: of
    // n_features each, on n_threads threads (the one that makes this polls).
    StagedScores(const std::vector<Tree>& trees, int32_t n_features, ForestSum sum,
                 const double* X, int32_t n, int32_t n_threads);

    // Moves to the next stage; false, with the scores unchanged, after the last. `poll` runs as
    // in a prediction; when it throws, no stage follows.
    bool next(const Poll& poll = {});

    // Of the current stage (the base scores before the first), row-major n x columns: size()
    // values, valid until the next call of next().
    const double* scores() const { return current_; }
    std::size_t size() const { return running_.size(); }

    // The current stage's scores for the caller to keep; scores() then points into them.
    std::unique_ptr<double[]> release();

    // The threads of the stages, for the caller's work on their scores.
    ThreadPool& pool() { return pool_; }

private:
    // Adds the trees of the next stages, as many as a batch holds, and copies each stage.
    void add_batch(const Poll& poll);

    ForestSum sum_;
    const double* X_;
    int32_t n_;
    FlatForest forest_;
    std::size_t stages_;
    std::size_t done_ = 0;
    // One pass over the blocks of rows serves a batch of stages, so that each block is loaded
    // once for all of them; their copies are handed out one by one. The copies are written
    // first by the threads that score the rows, and an array released to the caller is
    // replaced at the next batch.
    std::vector<double> running_;
    std::vector<std::unique_ptr<double[]>> batch_;
    std::size_t ready_ = 0;   // stages of the batch computed
    std::size_t cursor_ = 0;  // the current one among them
    const double* current_;
    ThreadPool pool_;
    ForestScorer scorer_;
};

}  // namespace vantrel
