// The SEFR hyperplane of a node from its histogram, and its threshold from a histogram of the
// node's projections.
#pragma once

#include <cstdint>
#include <vector>

#include "binned_matrix.h"
#include "core/learner/split_search.h"
#include "core/threads/thread_pool.h"
#include "histogram.h"
#include "quantised_stats.h"

namespace vantrel {

// Bins between a node's smallest and largest finite projection.
constexpr int32_t kProjectionBins = 256;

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

// Per-bin sums of the projection histogram and the range of the projections in each bin.
struct ProjectionBin {
    BinSums sums;
    double lo;
    double hi;
};

// Working memory of the projection scan, grown to the largest need and reused.
struct ProjectionScratch {
    std::vector<ProjectionBin> bins;  // kProjectionBins per chunk of rows
};

// The best threshold on the n projections of a node whose rows sum to total: the projections
// are binned evenly between their finite extremes (infinite ones in the end bins, those that
// are not a number on the right of every cut) and cut by best_bin_cut. The threshold lies
// between the largest projection left and the smallest right, so that proj <= threshold holds
// exactly for the left rows, whose sums go to left; it is not a number unless the gain is
// positive.
SplitCandidate projection_threshold(const double* proj, const int32_t* rows, int32_t n,
                                    const BinSums& total, const QuantisedStats& q,
                                    double reg_lambda, int32_t min_samples_leaf,
                                    ProjectionScratch& scratch, ThreadPool& pool, BinSums& left);

}  // namespace vantrel
