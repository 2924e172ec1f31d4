#include "hist_sefr.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "bin_scan.h"
#include "core/learner/sefr_rule.h"
#include "core/kernels/row_dot.h"
#include "core/kernels/vector_kernel.h"
#include "core/threads/grains.h"

namespace vantrel {

namespace {

constexpr int64_t kProjectionGrain = 8192;

// The bin of a projection between lo and hi among count, count / (hi - lo) bins per unit.
int32_t projection_bin(double x, double lo, double per_unit, int32_t count) {
    if (!(x > lo)) return 0;
    const double at = (x - lo) * per_unit;
    return at < count - 1 ? static_cast<int32_t>(at) : count - 1;
}

// Adds positions [begin, end) of the projections to bins, lo, per_unit and count as for
// projection_bin; a kernel of its own, so that its loop keeps the bounds in registers.
VANTREL_VECTOR_KERNEL
void bin_positions_plain(const double* proj, const int32_t* rows, int64_t begin, int64_t end,
                         double lo, double per_unit, int32_t count, const QuantisedStats& q,
                         ProjectionBin* bins) {
    for (int64_t i = begin; i < end; ++i) {
        const double x = proj[i];
        if (std::isnan(x)) continue;
        ProjectionBin& bin = bins[projection_bin(x, lo, per_unit, count)];
        bin.sums.add(row_sums(q, rows[i]));
        bin.range.widen(x);
    }
}

#ifdef VANTREL_AVX2_KERNELS
// bin_positions_plain with a bin's four sums added as one vector; the statistics of the rows
// ahead are requested, as below the root they are scattered.
VANTREL_AVX2
void bin_positions_avx2(const double* proj, const int32_t* rows, int64_t begin, int64_t end,
                        double lo, double per_unit, int32_t count, const QuantisedStats& q,
                        ProjectionBin* bins) {
    static_assert(sizeof(BinSums) == 4 * sizeof(int64_t), "four sums side by side");
    const int32_t* g = q.g.data();
    const int32_t* h = q.h.data();
    const __m128i zero = _mm_setzero_si128();
    for (int64_t i = begin; i < end; ++i) {
        if (i + kRowsAhead < end) {
            __builtin_prefetch(g + rows[i + kRowsAhead]);
            __builtin_prefetch(h + rows[i + kRowsAhead]);
        }
        const double x = proj[i];
        if (std::isnan(x)) continue;
        ProjectionBin& bin = bins[projection_bin(x, lo, per_unit, count)];
        const int32_t r = rows[i];
        // g > 0 ? g : 0 and g > 0 ? 0 : g are the maximum and minimum of g and 0.
        const __m128i gg = _mm_set1_epi32(g[r]);
        const __m128i split =
            _mm_blend_epi32(_mm_max_epi32(gg, zero), _mm_min_epi32(gg, zero), 0x2);
        const __m128i stats = _mm_blend_epi32(split, _mm_setr_epi32(0, 0, h[r], 1), 0xC);
        __m256i* sums = reinterpret_cast<__m256i*>(&bin.sums);
        _mm256_storeu_si256(sums, _mm256_add_epi64(_mm256_loadu_si256(sums),
                                                   _mm256_cvtepi32_epi64(stats)));
        bin.range.widen(x);
    }
}
#endif

void bin_positions(const double* proj, const int32_t* rows, int64_t begin, int64_t end,
                   double lo, double per_unit, int32_t count, const QuantisedStats& q,
                   ProjectionBin* bins) {
#ifdef VANTREL_AVX2_KERNELS
    if (cpu_has_avx2()) {
        return bin_positions_avx2(proj, rows, begin, end, lo, per_unit, count, q, bins);
    }
#endif
    bin_positions_plain(proj, rows, begin, end, lo, per_unit, count, q, bins);
}

}  // namespace

void node_ranges(const BinnedMatrix& bins, const BinSums* hist, NodeRanges& out) {
    const int32_t d = bins.features();
    out.lo.assign(d, 0.0);
    out.hi.assign(d, 0.0);
    out.any_informative = false;
    for (int32_t j = 0; j < d; ++j) {
        const BinSums* h = hist + bins.offset(j);
        const FeatureBins& fb = bins.bins(j);
        int32_t first = 0;
        int32_t last = fb.count() - 1;
        while (first <= last && h[first].count == 0) ++first;
        while (last >= first && h[last].count == 0) --last;
        if (first > last) continue;
        out.lo[j] = fb.value[first];
        out.hi[j] = fb.value[last];
        out.any_informative = out.any_informative || first < last;
    }
}

// A kernel: its two fused multiply-adds a bin are then instructions, not calls into the C
// library (the calling thread's alone, before the node's passes).
VANTREL_VECTOR_KERNEL
void hist_sefr_coefficients(const BinnedMatrix& bins, const BinSums* hist,
                            const NodeRanges& ranges, double* coef) {
    const int32_t d = bins.features();
    for (int32_t j = 0; j < d; ++j) {
        coef[j] = 0.0;
        const double range = ranges.hi[j] - ranges.lo[j];
        if (!(range > 0)) continue;
        const BinSums* h = hist + bins.offset(j);
        const FeatureBins& fb = bins.bins(j);
        // Class masses and mass-weighted sums of the scaled representatives, in bin order.
        double mass1 = 0.0;
        double mass0 = 0.0;
        double sum1 = 0.0;
        double sum0 = 0.0;
        for (int32_t b = 0; b < fb.count(); ++b) {
            if (h[b].count == 0) continue;
            const double z = (fb.value[b] - ranges.lo[j]) / range;
            const double a1 = double(h[b].g_pos);
            const double a0 = -double(h[b].g_neg);
            mass1 += a1;
            mass0 += a0;
            sum1 = std::fma(a1, z, sum1);
            sum0 = std::fma(a0, z, sum0);
        }
        if (!(mass1 > 0) || !(mass0 > 0)) continue;
        const double m1 = sum1 / mass1;
        const double m0 = sum0 / mass0;
        coef[j] = clamp_coefficient(sefr_weight(m1, m0) / range);
    }
}

ValueRange project_node(const double* X, int32_t d, const int32_t* rows, int32_t n,
                        const double* coef, double* proj, ThreadPool& pool) {
    return project_with_range(n, proj, pool, [&](int64_t b, int64_t e) {
        project_rows(X, d, rows + b, static_cast<int32_t>(e - b), coef, proj + b);
    });
}

ValueRange projection_range(const double* proj, int32_t n, ThreadPool& pool) {
    const Chunks chunks(n, kProjectionGrain, pool.size());
    std::vector<ValueRange> ranges(chunks.count);
    pool.run(chunks.count, [&](int32_t c) {
        // In a local, as in project_with_range.
        ValueRange range;
        for (int64_t i = chunks.begin(c); i < chunks.end(c); ++i) {
            if (std::isfinite(proj[i])) range.widen(proj[i]);
        }
        ranges[c] = range;
    });
    ValueRange range;
    for (const ValueRange& r : ranges) range.widen(r);
    return range;
}

void bin_projections(const double* proj, const int32_t* rows, int32_t n, const ValueRange& range,
                     int32_t bins, const QuantisedStats& q, ProjectionBin* out,
                     ProjectionScratch& scratch, ThreadPool& pool) {
    // Equal finite extremes leave one bin; an infinite width leaves everything in bin 0.
    const double width = range.hi - range.lo;
    const double per_unit = width > 0 ? bins / width : 0.0;
    const Chunks chunks(n, kProjectionGrain, pool.size());
    // The first chunk bins into out itself: most nodes are one chunk, and clearing and adding
    // a copy of the bins would cost them more than their rows.
    std::fill(out, out + kProjectionBins, ProjectionBin{});
    scratch.bins.assign(std::size_t(bins) * (chunks.count - 1), ProjectionBin{});
    const auto part = [&](int32_t c) {
        return c == 0 ? out : scratch.bins.data() + std::size_t(bins) * (c - 1);
    };
    pool.run(chunks.count, [&](int32_t c) {
        bin_positions(proj, rows, chunks.begin(c), chunks.end(c), range.lo, per_unit, bins, q,
                      part(c));
    });
    for (int32_t c = 1; c < chunks.count; ++c) {
        const ProjectionBin* from = part(c);
        for (int32_t b = 0; b < bins; ++b) out[b].add(from[b]);
    }
}

SplitCandidate cut_projections(const ProjectionBin* bins, const BinSums& total,
                               const QuantisedStats& q, double reg_lambda,
                               int32_t min_samples_leaf, BinSums& left) {
    // The occupied bins alone, in order: the cuts and their sums are the same, and a node's
    // rows occupy few of the bins unless it has thousands.
    std::vector<BinSums> sums;
    std::vector<int32_t> occupied;
    for (int32_t b = 0; b < kProjectionBins; ++b) {
        if (bins[b].sums.count == 0) continue;
        sums.push_back(bins[b].sums);
        occupied.push_back(b);
    }
    const BinCut cut = best_bin_cut(sums.data(), static_cast<int32_t>(sums.size()), total, q,
                                    reg_lambda, std::max(min_samples_leaf, 1));
    SplitCandidate result;
    result.gain = cut.gain;
    if (cut.bin < 0 || !(cut.gain > 0)) return result;
    left = cut.left;
    result.threshold = threshold_between(bins[occupied[cut.bin]].range.hi,
                                         bins[occupied[cut.bin + 1]].range.lo);
    return result;
}

void settle_cut(const BinSums& correction, const BinSums& total, const QuantisedStats& q,
                double reg_lambda, int32_t min_samples_leaf, SplitCandidate& cut, BinSums& left) {
    left.add(correction);
    cut.gain = cut_gain(left, total, q, reg_lambda, std::max(min_samples_leaf, 1));
    if (!(cut.gain > 0)) cut.threshold = std::numeric_limits<double>::quiet_NaN();
}

SplitCandidate projection_threshold(const double* proj, const int32_t* rows, int32_t n,
                                    const ValueRange& range, const BinSums& total,
                                    const QuantisedStats& q, double reg_lambda,
                                    int32_t min_samples_leaf, ProjectionScratch& scratch,
                                    ThreadPool& pool, BinSums& left) {
    scratch.node.resize(kProjectionBins);
    bin_projections(proj, rows, n, range, projection_bin_count(total.count), q,
                    scratch.node.data(), scratch, pool);
    return cut_projections(scratch.node.data(), total, q, reg_lambda, min_samples_leaf, left);
}

}  // namespace vantrel
