// Evaluation of flat trees over a block of rows. The rows that reach a node are scored
// together, so that the dot products of several rows run side by side; each row's dot product
// keeps its own feature order, one fused multiply-add per feature from 0.0, then the bias.
#pragma once

#include <cstdint>
#include <vector>

#include "flat_forest.h"

namespace vantrel {

class BlockEvaluator {
public:
    static constexpr int32_t kRows = 256;  // a multiple of 32

    explicit BlockEvaluator(int32_t n_features);

    int32_t n_features() const { return d_; }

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

    // z_[r] for the block rows r of rows[0..count) at a split node.
    void split_scores(const FlatTree& tree, const FlatNode& node, const int32_t* rows,
                      int32_t count);

    // A segment's span of block rows is scored whole when it is at most this many times
    // the segment's row count.
    static constexpr int32_t kDenseSpan = 2;

    int32_t d_;
    const double* X_ = nullptr;
    std::vector<double> columns_;  // the block column-major: feature j of row r at j * kRows + r
    int32_t count_ = 0;
    // An axis split may compare one feature only when no other feature of the row can turn
    // the full dot product into not-a-number (0 * inf, 0 * nan): rows flagged all-finite.
    std::vector<uint8_t> finite_;
    bool all_finite_ = true;
    std::vector<int32_t> order_;
    std::vector<int32_t> right_;
    std::vector<double> z_;  // the scores of the current split by block row
    std::vector<double> values_;
    std::vector<Segment> pending_;
};

// scores[r * stride] = fma(factor, the tree's output for row r, scores[r * stride]) for
// the n rows of the row-major X, block by block.
void add_tree_output(const FlatTree& tree, const double* X, int32_t n, double factor,
                     double* scores, int32_t stride, BlockEvaluator& block);

}  // namespace vantrel
