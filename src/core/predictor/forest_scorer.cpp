/*
 * Adds the scaled outputs of a range of trees to a score matrix, the pool's threads sharing out
 * the blocks of rows. Within a block the trees are added in order, going round the score columns
 * by their distance from `first`.
 */
#include "forest_scorer.h"

#include <algorithm>

namespace vantrel {

namespace {

// Trees evaluated between two polls within a block of rows.
constexpr std::size_t kTreesPerPoll = 16;

}  // namespace

// No more evaluators than runs of blocks: 5000 rows make 40 blocks and 3 runs, so at most 3.
ForestScorer::ForestScorer(ThreadPool& pool, int32_t n_features, int32_t max_rows)
    : pool_(pool),
      evaluators_(std::min<int64_t>(pool.size(), block_runs(max_rows)),
                  BlockEvaluator(n_features)) {}

void ForestScorer::add(const FlatForest& forest, std::size_t first, std::size_t last,
                       double factor, const ScoredRows& rows, const Poll& poll,
                       const ScoreCopies* copies) {
    if (first >= last) return;
    const std::size_t stride = std::size_t(rows.stride);
    for_each_block(pool_, evaluators_, rows.X, rows.n, [&](BlockEvaluator& block, int32_t start) {
        const std::size_t offset = std::size_t(start) * stride;
        double* block_scores = rows.scores + offset;
        const std::size_t block_size = std::size_t(block.count()) * stride;
        const bool polls = pool_.on_calling_thread();
        for (std::size_t t = first; t < last; ++t) {
            if (polls && (t - first) % kTreesPerPoll == 0) check(poll);
            block.add_tree(forest.tree(t), factor, block_scores + (t - first) % stride,
                           rows.stride);
            // With copies->trees at 10, the scores after the tenth tree go to to[0], after the
            // twentieth to to[1].
            if (copies && (t - first + 1) % copies->trees == 0) {
                double* to = copies->to[(t - first) / copies->trees] + offset;
                std::copy(block_scores, block_scores + block_size, to);
            }
        }
    });
}

}  // namespace vantrel
