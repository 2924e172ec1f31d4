// Evaluation of flat trees over a block of rows, the dot products of several rows side by side:
// a tree with a complete layout level by level, each row in a vector lane, any other tree by
// scoring the rows that reach a node together. Each row's dot product keeps its own feature
// order, one fused multiply-add per feature from 0.0, then the bias.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "core/threads/thread_pool.h"
#include "flat_forest.h"

namespace vantrel {

// How an evaluator takes the rows of a block down a tree that has a complete layout: a vector
// kernel for an instruction set (level by level, rows in lanes), or by moving the rows between
// the children of each node as it does for any other tree. All give the same values.
enum class TreeKernel : uint8_t { avx512, avx2, partitioned };

// The kernels that this build and CPU run, best first; partitioned runs everywhere.
std::vector<TreeKernel> runnable_tree_kernels();

class BlockEvaluator {
public:
    // A multiple of 2 * kTile; the copy of a block of 20 features fits the 32 KiB first-level
    // data cache, which the kernels read once per level.
    static constexpr int32_t kRows = 128;
    // Rows stored together, feature by feature: row r's feature j lies at
    // (r / kTile * n_features + j) * kTile + r % kTile of the block's copy.
    static constexpr int32_t kTile = 32;
    static_assert(kRows % (2 * kTile) == 0, "the AVX-512 kernel takes tiles in pairs");

    // Throws std::invalid_argument for a kernel that is not runnable here.
    explicit BlockEvaluator(int32_t n_features, TreeKernel kernel = runnable_tree_kernels()[0]);

    int32_t n_features() const { return d_; }
    int32_t count() const { return count_; }

    // Makes `count` (at most kRows) consecutive rows of a row-major matrix with n_features
    // columns the current block. The rows are read in place until the next load.
    void load(const double* X, int32_t count);

    // out[r] = the tree's output for block row r: the leaf reached by z <= 0 going left,
    // z not a number going right.
    void evaluate(const FlatTree& tree, double* out);

    // scores[r * stride] = fma(factor, tree output of block row r, scores[r * stride]).
    void add_tree(const FlatTree& tree, double factor, double* scores, int32_t stride);

private:
    struct Segment {
        int32_t node;
        int32_t begin;
        int32_t end;
    };

    // The rows of a tree with a complete layout go down it level by level, tile by tile.
    void evaluate_complete(const FlatTree& tree, double* out);
    // Rows by segments of order_ moved between the children of each split.
    void evaluate_partitioned(const FlatTree& tree, double* out);

    // z_[r] for the block rows r of rows[0..count) at a split node.
    void split_scores(const FlatTree& tree, const FlatNode& node, const int32_t* rows,
                      int32_t count);

    // A segment's span of block rows is scored whole when it is at most this many times
    // the segment's row count.
    static constexpr int32_t kDenseSpan = 2;

    int32_t d_;
    TreeKernel kernel_;
    const double* X_ = nullptr;
    std::vector<double> tiles_;  // the block by tiles of rows, as above
    int32_t count_ = 0;
    // An axis split may compare one feature only when no other feature of the row can turn
    // the full dot product into not-a-number (0 * inf, 0 * nan): rows flagged all-finite.
    std::vector<uint8_t> finite_;
    std::vector<uint8_t> tile_finite_;  // every row of the tile all-finite
    bool all_finite_ = true;
    std::vector<int32_t> order_;
    std::vector<int32_t> right_;
    std::vector<double> z_;  // the scores of the current split by block row
    std::vector<double> values_;
    std::vector<Segment> pending_;
};

// Consecutive blocks that a thread takes at a time: enough work to be worth taking.
constexpr int64_t kBlocksPerRun = 16;

// The runs of blocks of n rows: the most threads that can share them.
inline int64_t block_runs(int32_t n) {
    const int64_t n_blocks = (int64_t(n) + BlockEvaluator::kRows - 1) / BlockEvaluator::kRows;
    return (n_blocks + kBlocksPerRun - 1) / kBlocksPerRun;
}

// body(block, start) for every block of rows [start, start + block.count) of the n rows of
// the row-major X, loaded into `block`. Runs of consecutive blocks go to the threads of the
// pool as each becomes free (the machine may be busy, some threads slower), evaluators[c]
// serving thread c: as many threads take part as there are evaluators (at most the pool's
// size and the runs). A body that throws stops the handing out of runs.
template <class Body>
void for_each_block(ThreadPool& pool, std::vector<BlockEvaluator>& evaluators, const double* X,
                    int32_t n, Body&& body) {
    const int64_t n_blocks = (int64_t(n) + BlockEvaluator::kRows - 1) / BlockEvaluator::kRows;
    const int64_t n_runs = block_runs(n);
    std::atomic<int64_t> next_run{0};
    const auto take_runs = [&](int32_t c) {
        BlockEvaluator& block = evaluators[c];
        const std::ptrdiff_t d = block.n_features();
        try {
            for (int64_t run = next_run++; run < n_runs; run = next_run++) {
                const int64_t end = std::min(n_blocks, (run + 1) * kBlocksPerRun);
                for (int64_t b = run * kBlocksPerRun; b < end; ++b) {
                    const int32_t start = static_cast<int32_t>(b * BlockEvaluator::kRows);
                    block.load(X + start * d, std::min(BlockEvaluator::kRows, n - start));
                    body(block, start);
                }
            }
        } catch (...) {
            next_run = n_runs;
            throw;
        }
    };
    const int64_t threads = std::min<int64_t>({pool.size(), n_runs, int64_t(evaluators.size())});
    pool.run(static_cast<int32_t>(threads), take_runs);
}

}  // namespace vantrel
