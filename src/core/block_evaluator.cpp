#include "block_evaluator.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <numeric>

#include "evaluate_tree.h"
#include "vector_kernel.h"

namespace vantrel {

namespace {

// z[r] = coef . x_r + bias for the rows r of rows[0..count) of X, eight rows side by side;
// the lanes past the end repeat the last row and are not stored.
VANTREL_VECTOR_KERNEL
void dot_scores(const double* X, int32_t d, const int32_t* rows, int32_t count,
                const double* coef, double bias, double* z) {
    const std::ptrdiff_t stride = d;
    const int32_t last = count - 1;
    for (int32_t k = 0; k < count; k += 8) {
        const double* x0 = X + rows[std::min(k, last)] * stride;
        const double* x1 = X + rows[std::min(k + 1, last)] * stride;
        const double* x2 = X + rows[std::min(k + 2, last)] * stride;
        const double* x3 = X + rows[std::min(k + 3, last)] * stride;
        const double* x4 = X + rows[std::min(k + 4, last)] * stride;
        const double* x5 = X + rows[std::min(k + 5, last)] * stride;
        const double* x6 = X + rows[std::min(k + 6, last)] * stride;
        const double* x7 = X + rows[std::min(k + 7, last)] * stride;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0, s5 = 0.0, s6 = 0.0, s7 = 0.0;
        for (int32_t j = 0; j < d; ++j) {
            const double c = coef[j];
            s0 = std::fma(x0[j], c, s0);
            s1 = std::fma(x1[j], c, s1);
            s2 = std::fma(x2[j], c, s2);
            s3 = std::fma(x3[j], c, s3);
            s4 = std::fma(x4[j], c, s4);
            s5 = std::fma(x5[j], c, s5);
            s6 = std::fma(x6[j], c, s6);
            s7 = std::fma(x7[j], c, s7);
        }
        const double s[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
        const int32_t lanes = std::min(8, count - k);
        for (int32_t l = 0; l < lanes; ++l) z[rows[k + l]] = s[l] + bias;
    }
}

// z[r] = coef . x_r + bias for every block row r in [begin, end) and possibly a few rows
// around them, from the column-major block: 32 consecutive rows side by side, in two sets
// of accumulators that the compiler keeps in registers, enough independent sums to hide
// the latency of the fused multiply-add.
VANTREL_VECTOR_KERNEL
void dense_dot_scores(const double* columns, int32_t d, int32_t begin, int32_t end,
                      const double* coef, double bias, double* z) {
    constexpr int32_t kHalf = 16;
    constexpr int32_t kTile = 2 * kHalf;
    for (int32_t r0 = begin - begin % kTile; r0 < end; r0 += kTile) {
        double a[kHalf] = {};
        double b[kHalf] = {};
        for (int32_t j = 0; j < d; ++j) {
            const double c = coef[j];
            const double* x = columns + std::ptrdiff_t(j) * BlockEvaluator::kRows + r0;
            for (int32_t l = 0; l < kHalf; ++l) a[l] = std::fma(x[l], c, a[l]);
            for (int32_t l = 0; l < kHalf; ++l) b[l] = std::fma(x[kHalf + l], c, b[l]);
        }
        for (int32_t l = 0; l < kHalf; ++l) z[r0 + l] = a[l] + bias;
        for (int32_t l = 0; l < kHalf; ++l) z[r0 + kHalf + l] = b[l] + bias;
    }
}

VANTREL_VECTOR_KERNEL
void add_scaled(const double* values, int32_t count, double factor, double* scores,
                int32_t stride) {
    for (int32_t r = 0; r < count; ++r) {
        double& s = scores[std::ptrdiff_t(r) * stride];
        s = std::fma(factor, values[r], s);
    }
}

}  // namespace

BlockEvaluator::BlockEvaluator(int32_t n_features)
    : d_(n_features > 0 ? n_features : 0),
      columns_(std::size_t(d_) * kRows, 0.0),
      finite_(kRows),
      order_(kRows),
      right_(kRows),
      z_(kRows),
      values_(kRows) {
    pending_.reserve(kRows + 1);
}

void BlockEvaluator::load(const double* X, int32_t count) {
    X_ = X;
    count_ = count;
    const std::ptrdiff_t d = d_;
    // Not finite exactly when every exponent bit is set; integer tests, so that the compiler
    // may vectorise them.
    constexpr uint64_t kExponent = 0x7ff0000000000000u;
    bool all_finite = true;
    for (int32_t r = 0; r < count; ++r) {
        const double* x = X + r * d;
        uint64_t non_finite = 0;
        for (int32_t j = 0; j < d_; ++j) {
            uint64_t b;
            std::memcpy(&b, &x[j], sizeof b);
            non_finite |= uint64_t((b & kExponent) == kExponent);
        }
        finite_[r] = non_finite == 0;
        all_finite &= non_finite == 0;
    }
    all_finite_ = all_finite;
    // Column by column, so that the stores run consecutively.
    for (int32_t j = 0; j < d_; ++j) {
        double* column = columns_.data() + j * std::ptrdiff_t(kRows);
        for (int32_t r = 0; r < count; ++r) column[r] = X[r * d + j];
    }
}

void BlockEvaluator::split_scores(const FlatTree& tree, const FlatNode& node,
                                  const int32_t* rows, int32_t count) {
    const double* coef = tree.coefs + std::ptrdiff_t(node.split) * d_;
    // Rows stay in ascending order within a segment. When they fill enough of the span they
    // lie in, the whole span is scored from the columns, consecutive rows in vector lanes.
    const int32_t begin = rows[0];
    const int32_t end = rows[count - 1] + 1;
    const bool dense = end - begin <= kDenseSpan * count;
    if (node.axis < 0) {
        if (dense) {
            dense_dot_scores(columns_.data(), d_, begin, end, coef, node.value, z_.data());
        } else {
            dot_scores(X_, d_, rows, count, coef, node.value, z_.data());
        }
        return;
    }
    // With every feature finite, the one-hot dot product is exactly x[f] (a zero of either
    // sign becomes +0.0, which the sign test cannot tell apart), so z is x[f] + bias.
    const double* x = columns_.data() + std::ptrdiff_t(node.axis) * kRows;
    if (all_finite_ && dense) {
        for (int32_t r = begin; r < end; ++r) z_[r] = x[r] + node.value;
        return;
    }
    for (int32_t k = 0; k < count; ++k) {
        const int32_t r = rows[k];
        z_[r] = finite_[r] ? x[r] + node.value
                           : row_dot(X_ + std::ptrdiff_t(r) * d_, coef, d_) + node.value;
    }
}

void BlockEvaluator::evaluate(const FlatTree& tree, double* out) {
    if (tree.root < 0) {
        std::fill(out, out + count_, 0.0);
        return;
    }
    if (count_ == 0) return;
    std::iota(order_.begin(), order_.begin() + count_, 0);
    // Segments of order_ waiting at a node; they are disjoint, so at most count_ wait.
    pending_.clear();
    pending_.push_back({tree.root, 0, count_});
    while (!pending_.empty()) {
        const Segment seg = pending_.back();
        pending_.pop_back();
        const FlatNode& node = tree.nodes[seg.node];
        int32_t* rows = order_.data() + seg.begin;
        const int32_t count = seg.end - seg.begin;
        if (node.left < 0) {
            for (int32_t k = 0; k < count; ++k) out[rows[k]] = node.value;
            continue;
        }
        split_scores(tree, node, rows, count);
        const FlatNode& left = tree.nodes[node.left];
        const FlatNode& right = tree.nodes[node.right];
        if (left.left < 0 && right.left < 0) {
            // Indexed by the test rather than branching on it: the sign of z is data, not
            // something a branch predictor can learn.
            const double leaf_values[2] = {right.value, left.value};
            for (int32_t k = 0; k < count; ++k) out[rows[k]] = leaf_values[z_[rows[k]] <= 0.0];
            continue;
        }
        // Left rows move forward in place, right rows go aside and follow them.
        int32_t n_left = 0;
        for (int32_t k = 0; k < count; ++k) {
            const int32_t r = rows[k];
            rows[n_left] = r;
            right_[k - n_left] = r;
            n_left += z_[r] <= 0.0;
        }
        for (int32_t k = n_left; k < count; ++k) rows[k] = right_[k - n_left];
        if (n_left < count) pending_.push_back({node.right, seg.begin + n_left, seg.end});
        if (n_left > 0) pending_.push_back({node.left, seg.begin, seg.begin + n_left});
    }
}

void BlockEvaluator::add_tree(const FlatTree& tree, double factor, double* scores,
                              int32_t stride) {
    evaluate(tree, values_.data());
    add_scaled(values_.data(), count_, factor, scores, stride);
}

void add_tree_output(const FlatTree& tree, const double* X, int32_t n, double factor,
                     double* scores, int32_t stride, ThreadPool& pool,
                     std::vector<BlockEvaluator>& evaluators) {
    for_each_block(pool, evaluators, X, n, [&](BlockEvaluator& block, int32_t start) {
        block.add_tree(tree, factor, scores + std::ptrdiff_t(start) * stride, stride);
    });
}

}  // namespace vantrel
