// The SEFR hyperplane of a node from its histogram, and its threshold from a histogram of the
// node's projections.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "binned_matrix.h"
#include "core/learner/split_search.h"
#include "core/threads/thread_pool.h"
#include "histogram.h"
#include "quantised_stats.h"

namespace vantrel {

// Bins between a node's smallest and largest finite projection, and the slots of its
// histogram. In nodes of a few thousand rows 256 bins merged the cuts between crowded
// projections; more bins cost the same pass over the rows, but in a node of more than
// kFineProjectionRows rows each row's update of 2,048 bins (96 kB, past the first-level
// cache) made a 100,000-row fit some 5% slower, so such nodes keep 256.
constexpr int32_t kProjectionBins = 2048;
constexpr int32_t kLargeNodeProjectionBins = 256;
constexpr int64_t kFineProjectionRows = 16384;

// The bins of the projection histogram of a node of `rows` rows (over every shard).
constexpr int32_t projection_bin_count(int64_t rows) {
    return rows <= kFineProjectionRows ? kProjectionBins : kLargeNodeProjectionBins;
}

// Per feature over a node: the representative values of its lowest and highest occupied
// bins (the missing bin aside), which stand for the feature's range.
struct NodeRanges {
    std::vector<double> lo;
    std::vector<double> hi;
    bool any_informative = false;  // some feature with lo < hi
};

void node_ranges(const BinnedMatrix& bins, const BinSums* hist, NodeRanges& out);

// SEFR's coefficient rule on the class masses of each bin: the rows with w g > 0 are class 1,
// weighted by |w g|; bin b of feature j stands for its rows with its representative value,
// scaled into 0..1 by the node's range, and the means are over the rows with a bin in j.
// Fills coef (d entries): (m1 - m0) / ((m0 + m1) + 1e-7) over the range, clamped to
// -1e4..1e4; 0 for a feature without range or without rows of both classes.
void hist_sefr_coefficients(const BinnedMatrix& bins, const BinSums* hist,
                            const NodeRanges& ranges, double* coef);

// The smallest and largest of some values; empty, lo is +inf and hi -inf.
struct ValueRange {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    void widen(double x) {
        lo = x < lo ? x : lo;
        hi = x > hi ? x : hi;
    }
    // Bound by bound: an empty range's infinite bounds must not widen the other side.
    void widen(const ValueRange& o) {
        lo = o.lo < lo ? o.lo : lo;
        hi = o.hi > hi ? o.hi : hi;
    }
};

// Per-bin sums of the projection histogram and the range of the projections in each bin.
struct ProjectionBin {
    BinSums sums;
    ValueRange range;
    void add(const ProjectionBin& o) {
        sums.add(o.sums);
        range.widen(o.range);
    }
};

// Working memory of the projection scan, grown to the largest need and reused.
struct ProjectionScratch {
    std::vector<ProjectionBin> bins;  // kProjectionBins per chunk of rows after the first
    std::vector<ProjectionBin> node;  // projection_threshold's histogram of the node
};

// Positions projected at a time before their extremes are taken, while they are in the cache.
constexpr int64_t kProjectionBlock = 2048;

// project(begin, end) writes proj[begin..end); run over blocks of the n positions on the pool,
// it returns the range of the finite projections, taken block by block as they are written.
template <class Project>
ValueRange project_with_range(int32_t n, const double* proj, ThreadPool& pool,
                              Project&& project) {
    const Chunks chunks(n, kProjectionBlock, pool.size());
    std::vector<ValueRange> ranges(chunks.count);
    pool.run(chunks.count, [&](int32_t c) {
        // In a local, stored once: the chunks' ranges share a cache line, and a store at every
        // position (the range might alias proj) would pass it between the threads.
        ValueRange range;
        for (int64_t b = chunks.begin(c); b < chunks.end(c); b += kProjectionBlock) {
            const int64_t e = std::min(b + kProjectionBlock, chunks.end(c));
            project(b, e);
            for (int64_t i = b; i < e; ++i) {
                if (std::isfinite(proj[i])) range.widen(proj[i]);
            }
        }
        ranges[c] = range;
    });
    ValueRange range;
    for (const ValueRange& r : ranges) range.widen(r);
    return range;
}

// The coefficient-weighted dot products of the node's n rows, one per position, and their
// finite range.
ValueRange project_node(const double* X, int32_t d, const int32_t* rows, int32_t n,
                        const double* coef, double* proj, ThreadPool& pool);

// The range of the finite ones of n projections.
ValueRange projection_range(const double* proj, int32_t n, ThreadPool& pool);

// Fills out (kProjectionBins entries) with the histogram of the n projections of a node's rows,
// binned evenly into its first `bins` (1 to kProjectionBins) within the finite range of all the
// node's projections (infinite ones in the end bins, those that are not a number in none); the
// bins of parts of the rows add up to it.
void bin_projections(const double* proj, const int32_t* rows, int32_t n, const ValueRange& range,
                     int32_t bins, const QuantisedStats& q, ProjectionBin* out,
                     ProjectionScratch& scratch, ThreadPool& pool);

// The best threshold on the projection histogram of a node whose rows sum to total, cut by
// best_bin_cut. The threshold lies between the largest projection left and the smallest right,
// so that proj <= threshold holds exactly for the left rows, whose sums go to left; it is not
// a number unless the gain is positive.
SplitCandidate cut_projections(const ProjectionBin* bins, const BinSums& total,
                               const QuantisedStats& q, double reg_lambda,
                               int32_t min_samples_leaf, BinSums& left);

// A cut of cut_projections on projections from the codes, once the rows near its threshold
// are exact: left corrected by the rows that thereby change side (exact_near_threshold's
// sums) and the cut scored again by where its rows go; the threshold is not a number unless
// the gain stays positive. In process and on the shards alike.
void settle_cut(const BinSums& correction, const BinSums& total, const QuantisedStats& q,
                double reg_lambda, int32_t min_samples_leaf, SplitCandidate& cut, BinSums& left);

// bin_projections and cut_projections on the n projections of one node, of that range, in
// the bins of a node of total.count rows.
SplitCandidate projection_threshold(const double* proj, const int32_t* rows, int32_t n,
                                    const ValueRange& range, const BinSums& total,
                                    const QuantisedStats& q, double reg_lambda,
                                    int32_t min_samples_leaf, ProjectionScratch& scratch,
                                    ThreadPool& pool, BinSums& left);

}  // namespace vantrel
