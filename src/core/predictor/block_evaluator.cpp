#include "block_evaluator.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "core/kernels/row_dot.h"
#include "core/kernels/vector_kernel.h"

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
// around them, from the tiles of the block: a tile's 32 rows side by side, in two sets of
// accumulators that the compiler keeps in registers, enough independent sums to hide the
// latency of the fused multiply-add.
VANTREL_VECTOR_KERNEL
void dense_dot_scores(const double* tiles, int32_t d, int32_t begin, int32_t end,
                      const double* coef, double bias, double* z) {
    constexpr int32_t kHalf = BlockEvaluator::kTile / 2;
    for (int32_t r0 = begin - begin % BlockEvaluator::kTile; r0 < end;
         r0 += BlockEvaluator::kTile) {
        const double* tile = tiles + std::ptrdiff_t(r0) * d;
        double a[kHalf] = {};
        double b[kHalf] = {};
        for (int32_t j = 0; j < d; ++j) {
            const double c = coef[j];
            const double* x = tile + std::ptrdiff_t(j) * BlockEvaluator::kTile;
            for (int32_t l = 0; l < kHalf; ++l) a[l] = std::fma(x[l], c, a[l]);
            for (int32_t l = 0; l < kHalf; ++l) b[l] = std::fma(x[kHalf + l], c, b[l]);
        }
        for (int32_t l = 0; l < kHalf; ++l) z[r0 + l] = a[l] + bias;
        for (int32_t l = 0; l < kHalf; ++l) z[r0 + kHalf + l] = b[l] + bias;
    }
}

// finite[r] = whether every feature of row r of the row-major X is finite, for `count` rows;
// returns whether all are. Not finite exactly when every exponent bit is set: integer tests,
// so that the compiler may vectorise them.
VANTREL_VECTOR_KERNEL
bool flag_finite_rows(const double* X, int32_t count, int32_t d, uint8_t* finite) {
    constexpr uint64_t kExponent = 0x7ff0000000000000u;
    uint64_t any_non_finite = 0;
    for (int32_t r = 0; r < count; ++r) {
        const double* x = X + std::ptrdiff_t(r) * d;
        uint64_t non_finite = 0;
        for (int32_t j = 0; j < d; ++j) {
            uint64_t b;
            std::memcpy(&b, &x[j], sizeof b);
            non_finite |= uint64_t((b & kExponent) == kExponent);
        }
        finite[r] = non_finite == 0;
        any_non_finite |= non_finite;
    }
    return any_non_finite == 0;
}

// The first `rows` rows of the row-major X into a tile: feature j of row l at j * kTile + l.
// Feature by feature, so that the stores run consecutively.
VANTREL_VECTOR_KERNEL
void copy_tile(const double* X, int32_t rows, int32_t d, double* tile) {
    for (int32_t j = 0; j < d; ++j) {
        for (int32_t l = 0; l < rows; ++l) {
            tile[std::ptrdiff_t(j) * BlockEvaluator::kTile + l] = X[std::ptrdiff_t(l) * d + j];
        }
    }
}

VANTREL_VECTOR_KERNEL
void add_scaled(const double* __restrict values, int32_t count, double factor,
                double* __restrict scores, int32_t stride) {
    if (stride == 1) {  // one score per row: consecutive, so in vector lanes
        for (int32_t r = 0; r < count; ++r) scores[r] = std::fma(factor, values[r], scores[r]);
        return;
    }
    for (int32_t r = 0; r < count; ++r) {
        double& s = scores[std::ptrdiff_t(r) * stride];
        s = std::fma(factor, values[r], s);
    }
}


#ifdef VANTREL_AVX2_KERNELS
#define VANTREL_COMPLETE_TREE_KERNELS 1

// Per 64-bit lane holding slot s, the 32-bit indices 2s, 2s + 1 that pick element s of four
// doubles with vpermps.
VANTREL_AVX2 inline __m256i pair_indices(__m256i slot) {
    const __m256i twice = _mm256_add_epi64(slot, slot);
    const __m256i odd = _mm256_add_epi64(twice, _mm256_set1_epi64x(1));
    return _mm256_or_si256(twice, _mm256_slli_epi64(odd, 32));
}

// Element s of four doubles in each lane whose pair indices are `pick`.
VANTREL_AVX2 inline __m256d pick(__m256d four, __m256i pick) {
    return _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(four), pick));
}

// 1 in each lane whose score sends the row right (z > 0 or not a number), else 0.
VANTREL_AVX2 inline __m256i goes_right(__m256d z) {
    const __m256d right = _mm256_cmp_pd(z, _mm256_setzero_pd(), _CMP_NLE_UQ);
    return _mm256_srli_epi64(_mm256_castpd_si256(right), 63);
}

// out[l] = the output of `tree` (with a complete layout) for row l of one tile. Each row's
// score at a node is its own chain of fused multiply-adds over the features in order, from
// 0.0, then the bias; four rows side by side in a vector, each lane taking its slot's
// coefficient from the level's table. The root's rows go eight vectors at a time, the
// levels below four (each row pick costs a shuffle, which enough lanes keep busy).
VANTREL_AVX2 void complete_tree_tile(const double* x, int32_t d, const FlatTree& tree,
                                     bool finite, double* out) {
    constexpr int32_t kVectors = BlockEvaluator::kTile / 4;
    constexpr int32_t kHalf = kVectors / 2;
    const FlatNode& root = tree.nodes[tree.root];
    const CompleteTree& layout = *tree.complete;
    const std::ptrdiff_t stride = BlockEvaluator::kTile;
    __m256i slot[kVectors];
    {
        __m256d z[kVectors];
        if (root.axis >= 0 && finite) {
            // With every feature of the rows finite, the one-hot dot product is x[f] or a
            // zero of either sign, which the sign test cannot tell apart.
            const double* column = x + root.axis * stride;
            for (int32_t v = 0; v < kVectors; ++v) z[v] = _mm256_loadu_pd(column + 4 * v);
        } else {
            const double* coef = tree.coefs + std::ptrdiff_t(root.split) * d;
            for (int32_t v = 0; v < kVectors; ++v) z[v] = _mm256_setzero_pd();
            for (int32_t j = 0; j < d; ++j) {
                const __m256d c = _mm256_set1_pd(coef[j]);
                const double* column = x + j * stride;
                for (int32_t v = 0; v < kVectors; ++v) {
                    z[v] = _mm256_fmadd_pd(_mm256_loadu_pd(column + 4 * v), c, z[v]);
                }
            }
        }
        const __m256d bias = _mm256_set1_pd(root.value);
        for (int32_t v = 0; v < kVectors; ++v) slot[v] = goes_right(_mm256_add_pd(z[v], bias));
    }
    for (int32_t half = 0; half < kVectors; half += kHalf) {
        __m256i* s = slot + half;
        for (int32_t level = 1; level < layout.levels; ++level) {
            const double* table =
                tree.slot_coefs + std::ptrdiff_t(level - 1) * d * CompleteTree::kSlots;
            __m256i picks[kHalf];
            __m256d z[kHalf];
            for (int32_t v = 0; v < kHalf; ++v) {
                picks[v] = pair_indices(s[v]);
                z[v] = _mm256_setzero_pd();
            }
            for (int32_t j = 0; j < d; ++j) {
                const __m256d coefs = _mm256_loadu_pd(table + j * CompleteTree::kSlots);
                const double* column = x + j * stride + 4 * half;
                for (int32_t v = 0; v < kHalf; ++v) {
                    z[v] = _mm256_fmadd_pd(_mm256_loadu_pd(column + 4 * v), pick(coefs, picks[v]),
                                           z[v]);
                }
            }
            const __m256d biases = _mm256_loadu_pd(layout.biases[level - 1]);
            for (int32_t v = 0; v < kHalf; ++v) {
                const __m256i right = goes_right(_mm256_add_pd(z[v], pick(biases, picks[v])));
                s[v] = _mm256_add_epi64(_mm256_add_epi64(s[v], s[v]), right);
            }
        }
        // Leaf 2e + right of the last level's slot e: up to eight values, picked from two
        // sets of four by bit 2.
        const __m256d low = _mm256_loadu_pd(layout.leaves);
        const __m256d high = _mm256_loadu_pd(layout.leaves + 4);
        for (int32_t v = 0; v < kHalf; ++v) {
            const __m256i within = pair_indices(_mm256_and_si256(s[v], _mm256_set1_epi64x(3)));
            const __m256d upper = _mm256_castsi256_pd(_mm256_slli_epi64(s[v], 61));
            _mm256_storeu_pd(out + 4 * (half + v),
                             _mm256_blendv_pd(pick(low, within), pick(high, within), upper));
        }
    }
}

#define VANTREL_AVX512 __attribute__((target("avx512f")))

// All eight lanes of the zero-masking forms: the plain ones start from an undefined vector,
// which GCC 12 reports as possibly uninitialized.
constexpr __mmask8 kAllLanes = 0xff;

// Element slot[l] of the four doubles at `four` (read twice into the eight) in each lane l.
VANTREL_AVX512 inline __m512d pick_of_four(const double* four, __m512i slot) {
    const __m512d both = _mm512_maskz_broadcast_f64x4(kAllLanes, _mm256_loadu_pd(four));
    return _mm512_maskz_permutexvar_pd(kAllLanes, slot, both);
}

// The kernel above with eight rows in a vector, for two consecutive tiles (64 rows) at x: a
// shuffle picks any of eight values, so the leaves take one, and the 32 vector registers hold
// every row's slot and score through each level.
VANTREL_AVX512 void complete_tree_tile_pair(const double* x, int32_t d, const FlatTree& tree,
                                            bool finite, double* out) {
    constexpr int32_t kVectors = 2 * BlockEvaluator::kTile / 8;
    constexpr int32_t kPerTile = BlockEvaluator::kTile / 8;
    const FlatNode& root = tree.nodes[tree.root];
    const CompleteTree& layout = *tree.complete;
    const auto column = [&](int32_t v, int32_t j) {
        const std::ptrdiff_t tile = v / kPerTile;
        return x + (tile * d + j) * BlockEvaluator::kTile + 8 * (v % kPerTile);
    };
    __m512d z[kVectors];
    if (root.axis >= 0 && finite) {
        for (int32_t v = 0; v < kVectors; ++v) z[v] = _mm512_loadu_pd(column(v, root.axis));
    } else {
        const double* coef = tree.coefs + std::ptrdiff_t(root.split) * d;
        for (int32_t v = 0; v < kVectors; ++v) z[v] = _mm512_setzero_pd();
        for (int32_t j = 0; j < d; ++j) {
            const __m512d c = _mm512_set1_pd(coef[j]);
            for (int32_t v = 0; v < kVectors; ++v) {
                z[v] = _mm512_fmadd_pd(_mm512_loadu_pd(column(v, j)), c, z[v]);
            }
        }
    }
    const __m512i one = _mm512_set1_epi64(1);
    __m512i slot[kVectors];
    const __m512d bias = _mm512_set1_pd(root.value);
    for (int32_t v = 0; v < kVectors; ++v) {
        const __mmask8 right = _mm512_cmp_pd_mask(_mm512_add_pd(z[v], bias), _mm512_setzero_pd(),
                                                  _CMP_NLE_UQ);
        slot[v] = _mm512_maskz_mov_epi64(right, one);
    }
    for (int32_t level = 1; level < layout.levels; ++level) {
        const double* table =
            tree.slot_coefs + std::ptrdiff_t(level - 1) * d * CompleteTree::kSlots;
        for (int32_t v = 0; v < kVectors; ++v) z[v] = _mm512_setzero_pd();
        for (int32_t j = 0; j < d; ++j) {
            const double* coefs = table + j * CompleteTree::kSlots;
            for (int32_t v = 0; v < kVectors; ++v) {
                z[v] = _mm512_fmadd_pd(_mm512_loadu_pd(column(v, j)), pick_of_four(coefs, slot[v]),
                                       z[v]);
            }
        }
        for (int32_t v = 0; v < kVectors; ++v) {
            const __m512d score =
                _mm512_add_pd(z[v], pick_of_four(layout.biases[level - 1], slot[v]));
            const __mmask8 right = _mm512_cmp_pd_mask(score, _mm512_setzero_pd(), _CMP_NLE_UQ);
            const __m512i twice = _mm512_add_epi64(slot[v], slot[v]);
            slot[v] = _mm512_mask_add_epi64(twice, right, twice, one);
        }
    }
    const __m512d leaves = _mm512_loadu_pd(layout.leaves);
    for (int32_t v = 0; v < kVectors; ++v) {
        _mm512_storeu_pd(out + 8 * v, _mm512_maskz_permutexvar_pd(kAllLanes, slot[v], leaves));
    }
}
#endif

}  // namespace

std::vector<TreeKernel> runnable_tree_kernels() {
    static const std::vector<TreeKernel> kernels = [] {
        std::vector<TreeKernel> found;
#ifdef VANTREL_COMPLETE_TREE_KERNELS
        if (__builtin_cpu_supports("avx512f")) found.push_back(TreeKernel::avx512);
        if (cpu_has_avx2()) found.push_back(TreeKernel::avx2);
#endif
        found.push_back(TreeKernel::partitioned);
        return found;
    }();
    return kernels;
}

BlockEvaluator::BlockEvaluator(int32_t n_features, TreeKernel kernel)
    : d_(n_features > 0 ? n_features : 0),
      kernel_(kernel),
      tiles_(std::size_t(d_) * kRows, 0.0),
      finite_(kRows),
      tile_finite_(kRows / kTile),
      order_(kRows),
      right_(kRows),
      z_(kRows),
      values_(kRows) {
    const std::vector<TreeKernel> runnable = runnable_tree_kernels();
    if (std::find(runnable.begin(), runnable.end(), kernel) == runnable.end()) {
        throw std::invalid_argument("tree kernel not runnable on this CPU");
    }
    pending_.reserve(kRows + 1);
}

void BlockEvaluator::load(const double* X, int32_t count) {
    X_ = X;
    count_ = count;
    all_finite_ = flag_finite_rows(X, count, d_, finite_.data());
    for (int32_t r0 = 0; r0 < count; r0 += kTile) {
        const int32_t rows = std::min(kTile, count - r0);
        tile_finite_[r0 / kTile] = std::all_of(finite_.begin() + r0, finite_.begin() + r0 + rows,
                                               [](uint8_t finite) { return finite != 0; });
        copy_tile(X + std::ptrdiff_t(r0) * d_, rows, d_, tiles_.data() + std::ptrdiff_t(r0) * d_);
    }
}

void BlockEvaluator::split_scores(const FlatTree& tree, const FlatNode& node,
                                  const int32_t* rows, int32_t count) {
    const double* coef = tree.coefs + std::ptrdiff_t(node.split) * d_;
    // Rows stay in ascending order within a segment. When they fill enough of the span they
    // lie in, the whole span is scored from the tiles, consecutive rows in vector lanes.
    const int32_t begin = rows[0];
    const int32_t end = rows[count - 1] + 1;
    const bool dense = end - begin <= kDenseSpan * count;
    if (node.axis < 0) {
        if (dense) {
            dense_dot_scores(tiles_.data(), d_, begin, end, coef, node.value, z_.data());
        } else {
            dot_scores(X_, d_, rows, count, coef, node.value, z_.data());
        }
        return;
    }
    // With every feature finite, the one-hot dot product is exactly x[f] (a zero of either
    // sign becomes +0.0, which the sign test cannot tell apart), so z is x[f] + bias.
    const auto feature = [&](int32_t r) {
        return tiles_[(std::ptrdiff_t(r / kTile) * d_ + node.axis) * kTile + r % kTile];
    };
    if (all_finite_ && dense) {
        for (int32_t r = begin; r < end; ++r) z_[r] = feature(r) + node.value;
        return;
    }
    for (int32_t k = 0; k < count; ++k) {
        const int32_t r = rows[k];
        z_[r] = finite_[r] ? feature(r) + node.value
                           : row_dot(X_ + std::ptrdiff_t(r) * d_, coef, d_) + node.value;
    }
}

void BlockEvaluator::evaluate(const FlatTree& tree, double* out) {
    if (tree.root < 0) {
        std::fill(out, out + count_, 0.0);
        return;
    }
    if (count_ == 0) return;
    if (tree.complete != nullptr && kernel_ != TreeKernel::partitioned) {
        evaluate_complete(tree, out);
        return;
    }
    evaluate_partitioned(tree, out);
}

void BlockEvaluator::evaluate_complete(const FlatTree& tree, double* out) {
#ifdef VANTREL_COMPLETE_TREE_KERNELS
    // A kernel takes one tile (AVX2) or two (AVX-512); past the block's rows, its lanes see
    // stale values (the block's storage holds whole tiles), and their outputs go aside.
    const int32_t rows = kernel_ == TreeKernel::avx512 ? 2 * kTile : kTile;
    const int32_t n_tiles = (count_ + kTile - 1) / kTile;
    for (int32_t r0 = 0; r0 < count_; r0 += rows) {
        const bool whole = count_ - r0 >= rows;
        double* tile_out = whole ? out + r0 : z_.data();
        const double* x = tiles_.data() + std::ptrdiff_t(r0) * d_;
        const int32_t t = r0 / kTile;
        if (kernel_ == TreeKernel::avx512) {
            const bool finite = tile_finite_[t] != 0 && (t + 1 >= n_tiles || tile_finite_[t + 1]);
            complete_tree_tile_pair(x, d_, tree, finite, tile_out);
        } else {
            complete_tree_tile(x, d_, tree, tile_finite_[t] != 0, tile_out);
        }
        if (!whole) std::copy(tile_out, tile_out + (count_ - r0), out + r0);
    }
#else
    evaluate_partitioned(tree, out);  // not reached: only the partitioned kernel runs
#endif
}

void BlockEvaluator::evaluate_partitioned(const FlatTree& tree, double* out) {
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

}  // namespace vantrel
