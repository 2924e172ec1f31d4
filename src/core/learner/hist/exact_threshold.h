// The threshold of a small node's projection found exactly: its projections sorted, with the
// candidates of the exact learner (between neighbouring distinct values) on integer prefix
// sums of the quantised statistics, so that the result does not depend on the order of the
// rows or on where they were gathered from.
#pragma once

#include <cstdint>
#include <vector>

#include "core/learner/split_search.h"
#include "hist_sefr.h"
#include "histogram.h"
#include "quantised_stats.h"

namespace vantrel {

// Nodes of at most this many rows take their threshold from their sorted projections: every
// cut between distinct values, placed where the rows are instead of merged where equal-width
// bins crowd them. Above it sorts cost more than the node's histograms (n log n against n plus
// the bins), and exact cuts in nodes of thousands of rows fitted the rows no better.
constexpr int64_t kExactThresholdRows = 256;

// One row's projection with its quantised statistics: what the scan needs of a row.
struct ProjectedRow {
    double proj;
    int32_t g;
    int32_t h;
};

// Appends the n projections of a node's rows that are numbers, with their rows' statistics;
// a projection that is not a number goes right of every threshold, so it is left out.
void gather_projections(const double* proj, const int32_t* rows, int32_t n,
                        const QuantisedStats& q, std::vector<ProjectedRow>& out);

// Working memory of the scan, reused from node to node.
struct ExactThresholdScratch {
    std::vector<BinSums> groups;  // per distinct projection, ascending
    std::vector<double> values;
};

// The best threshold of a node whose rows sum to total, from the projections of its rows
// (sorted here, in any order on entry). Equal projections are never separated; a cut leaves
// at least msl rows on each side (rows not in `projected` go right), the earliest best gain
// wins. The threshold lies between the largest projection left and the smallest right, so that
// proj <= threshold holds exactly for the left rows, whose sums go to left; it is not a number
// unless the gain is positive.
SplitCandidate exact_threshold(std::vector<ProjectedRow>& projected, const BinSums& total,
                               const QuantisedStats& q, double reg_lambda, int32_t msl,
                               ExactThresholdScratch& scratch, BinSums& left);

}  // namespace vantrel
