// Adds the outputs of a flat forest's trees to the scores of many rows, block by block on the
// threads of a pool, with evaluators kept from call to call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "block_evaluator.h"
#include "core/call_hooks.h"
#include "core/threads/thread_pool.h"
#include "flat_forest.h"

namespace vantrel {

// The n rows of the row-major X and their scores: row r's columns start at scores + r * stride.
struct ScoredRows {
    const double* X;
    int32_t n;
    double* scores;
    int32_t stride;
};

// Copies of the scores taken while trees are added: after every `trees` trees, all the rows'
// scores (n x stride, as laid out in ScoredRows) go to the next of `to`.
struct ScoreCopies {
    std::size_t trees;
    double* const* to;
};

class ForestScorer {
public:
    // For rows of n_features, at most max_rows at a time; the pool must outlive the scorer.
    ForestScorer(ThreadPool& pool, int32_t n_features, int32_t max_rows);

    // For trees t = first .. last - 1 of forest, in that order over one block of rows before the
    // next: score of column (t - first) % stride = fma(factor, tree output, score), copied
    // where `copies` says when given. The calling thread polls before every 16th tree of each
    // of its blocks.
    void add(const FlatForest& forest, std::size_t first, std::size_t last, double factor,
             const ScoredRows& rows, const Poll& poll = {}, const ScoreCopies* copies = nullptr);

private:
    ThreadPool& pool_;
    // One for each thread that can share the rows: at most the pool's size and the runs of
    // blocks of max_rows.
    std::vector<BlockEvaluator> evaluators_;
};

}  // namespace vantrel
