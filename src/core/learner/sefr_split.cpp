#include "sefr_split.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>

#include "core/kernels/row_dot.h"
#include "core/kernels/vector_kernel.h"
#include "sefr_rule.h"
#include "core/threads/grains.h"

namespace vantrel {

namespace {

// x where mask is all ones, +0.0 where it is 0.
inline double masked(double x, uint64_t mask) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits &= mask;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// sums[t] += a z_t for the w features of a block at once, z_t the row's value scaled into
// 0..1, or 0 where keep[t] is 0 (a feature constant over the node): one fused
// multiply-add each.
inline void add_scaled_row(const double* __restrict row, const double* __restrict lo,
                           const double* __restrict range, const uint64_t* __restrict keep,
                           double a, double* __restrict sums, int32_t w) {
    for (int32_t t = 0; t < w; ++t) {
        // Every quotient is computed and a constant feature's masked, so that the loop has
        // no branch.
        sums[t] = std::fma(a, masked((row[t] - lo[t]) / range[t], keep[t]), sums[t]);
    }
}

// Features per task of the class sums: one pass over the rows serves a vector of them.
constexpr int32_t kGroup = 4;

// Per class, in row order, the weighted sums of the scaled features first to last. The sums
// of a block of features live in aligned local arrays while the rows pass; the row's class
// picks the array.
VANTREL_VECTOR_KERNEL
void class_sums_portable(const NodeView& node, SefrScratch& scratch, int32_t first,
                         int32_t last) {
    const NodePrep& prep = node.prep;
    double* sum1 = scratch.sum1.data();
    double* sum0 = scratch.sum0.data();
    constexpr int32_t kBlock = 32;
    alignas(64) double s1[kBlock];
    alignas(64) double s0[kBlock];
    for (int32_t j0 = first; j0 < last; j0 += kBlock) {
        const int32_t w = std::min(kBlock, last - j0);
        std::copy(sum1 + j0, sum1 + j0 + w, s1);
        std::copy(sum0 + j0, sum0 + j0 + w, s0);
        const double* lo = prep.feature_min.data() + j0;
        const double* range = scratch.range.data() + j0;
        const uint64_t* keep = scratch.keep.data() + j0;
        for (int32_t i = 0; i < node.n; ++i) {
            add_scaled_row(node.X + std::ptrdiff_t(node.rows[i]) * node.d + j0, lo, range, keep,
                           prep.weight[i], prep.label[i] == 1 ? s1 : s0, w);
        }
        std::copy(s1, s1 + w, sum1 + j0);
        std::copy(s0, s0 + w, sum0 + j0);
    }
}

#ifdef VANTREL_AVX2_KERNELS
// Rows ahead whose features are requested while a row is summed: the node's rows are
// scattered over X, and each read would otherwise wait on memory.
constexpr int32_t kAhead = 32;

// class_sums_portable for the kGroup = 4 features from j0 in one vector, lane by lane the
// same operations. Both classes' candidate sums are computed and the row's class picked by its
// bits, so the sums stay in registers: chosen per row in memory, each row's load would
// wait on the previous row's store.
VANTREL_AVX2 void class_sums_avx2(const NodeView& node, SefrScratch& scratch, int32_t j0) {
    const NodePrep& prep = node.prep;
    const double* X = node.X;
    const std::ptrdiff_t d = node.d;
    const int32_t* rows = node.rows;
    const int32_t n = node.n;
    double* sum1 = scratch.sum1.data();
    double* sum0 = scratch.sum0.data();
    __m256d s1 = _mm256_loadu_pd(sum1 + j0);
    __m256d s0 = _mm256_loadu_pd(sum0 + j0);
    const __m256d lo = _mm256_loadu_pd(prep.feature_min.data() + j0);
    const __m256d range = _mm256_loadu_pd(scratch.range.data() + j0);
    const __m256d keep = _mm256_castsi256_pd(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(scratch.keep.data() + j0)));
    const double* weight = prep.weight.data();
    const int32_t* label = prep.label.data();
    for (int32_t i = 0; i < n; ++i) {
        if (i + kAhead < n) __builtin_prefetch(X + rows[i + kAhead] * d + j0);
        const __m256d x = _mm256_loadu_pd(X + rows[i] * d + j0);
        const __m256d z = _mm256_and_pd(_mm256_div_pd(_mm256_sub_pd(x, lo), range), keep);
        const __m256d a = _mm256_set1_pd(weight[i]);
        const __m256d one = _mm256_castsi256_pd(_mm256_set1_epi64x(-int64_t(label[i] == 1)));
        s1 = _mm256_blendv_pd(s1, _mm256_fmadd_pd(a, z, s1), one);
        s0 = _mm256_blendv_pd(_mm256_fmadd_pd(a, z, s0), s0, one);
    }
    _mm256_storeu_pd(sum1 + j0, s1);
    _mm256_storeu_pd(sum0 + j0, s0);
}
#endif

// The class sums of features [first, last): four at a time in vectors where the CPU has
// them, the rest in one portable pass.
void class_sums(const NodeView& node, SefrScratch& scratch, int32_t first, int32_t last) {
#ifdef VANTREL_AVX2_KERNELS
    if (cpu_has_avx2()) {
        for (; first + kGroup <= last; first += kGroup) class_sums_avx2(node, scratch, first);
    }
#endif
    if (first < last) class_sums_portable(node, scratch, first, last);
}

// Everything after the node's coefficient and projection arrays: its allocations are
// allowed to fail.
SplitCandidate fit_and_scan(const NodeView& node, const SplitRules& rules, double* coef,
                            double* proj, SefrScratch& scratch, ThreadPool& pool) {
    const NodePrep& prep = node.prep;
    const int32_t d = node.d;
    const int32_t n = node.n;
    scratch.sum1.assign(d, 0.0);
    scratch.sum0.assign(d, 0.0);
    scratch.range.resize(d);
    scratch.keep.resize(d);
    for (int32_t j = 0; j < d; ++j) {
        scratch.range[j] = prep.feature_max[j] - prep.feature_min[j];
        scratch.keep[j] = prep.informative[j] ? ~uint64_t(0) : 0;
    }
    double mass1 = 0.0;
    double mass0 = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        // Both totals take a term, +0.0 for the other class, which leaves a sum as it was
        // (no sum is -0.0): a branch on the class would be mispredicted half the time.
        const bool one = prep.label[i] == 1;
        mass1 += one ? prep.weight[i] : 0.0;
        mass0 += one ? 0.0 : prep.weight[i];
    }
    // Each feature's sums keep their row order, so groups of features are independent.
    const Chunks groups((d + kGroup - 1) / kGroup, 1, n >= kSefrGrain ? pool.size() : 1);
    pool.run(groups.count, [&](int32_t c) {
        const int32_t first = static_cast<int32_t>(groups.begin(c)) * kGroup;
        const int32_t last = std::min(d, static_cast<int32_t>(groups.end(c)) * kGroup);
        class_sums(node, scratch, first, last);
    });
    // Only zero sample weights can empty a class here; with one class there is nothing to fit.
    if (mass1 <= 0 || mass0 <= 0) return SplitCandidate{};

    for (int32_t j = 0; j < d; ++j) {
        const double m1 = scratch.sum1[j] / mass1;
        const double m0 = scratch.sum0[j] / mass0;
        const double s = sefr_weight(m1, m0);
        // The threshold absorbs the range offsets, so only the scale is undone.
        if (prep.informative[j]) coef[j] = s / scratch.range[j];
        coef[j] = clamp_coefficient(coef[j]);
    }
    parallel_for(pool, n, kSefrGrain, [&](int64_t b, int64_t e) {
        project_rows(node.X, d, node.rows + b, static_cast<int32_t>(e - b), coef, proj + b);
    });

    const int64_t msl = std::max(rules.min_samples_leaf, 1);
    if (static_cast<int64_t>(n) < 2 * msl) return SplitCandidate{};
    return scan_thresholds(proj, node.stats, rules.reg_lambda, static_cast<int32_t>(msl),
                           std::nullopt, scratch.scan, pool);
}

}  // namespace

SplitCandidate sefr_split(const NodeView& node, const SplitRules& rules, double* coef,
                          double* proj, SefrScratch& scratch, ThreadPool& pool) {
    try {
        return fit_and_scan(node, rules, coef, proj, scratch, pool);
    } catch (const std::bad_alloc&) {
        // A node that cannot afford its hyperplane falls back to what the split mode offers.
        return SplitCandidate{};
    }
}

}  // namespace vantrel
