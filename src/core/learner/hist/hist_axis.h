// Axis-aligned thresholds of a node from its histogram.
#pragma once

#include <cstdint>

#include "binned_matrix.h"
#include "core/threads/thread_pool.h"
#include "core/learner/split_search.h"
#include "histogram.h"
#include "quantised_stats.h"

namespace vantrel {

// The best threshold over the count listed features, each scanned with best_bin_cut (its
// missing bin goes right); a later feature wins only with a strictly larger gain. The
// threshold is the winning bin's upper edge, so that x <= threshold holds exactly for the
// rows of the bins up to it, whose sums go to left. No positive gain gives feature -1 and
// threshold 0.
SplitCandidate hist_axis_search(const BinnedMatrix& bins, const BinSums* hist,
                                const BinSums& total, const QuantisedStats& q,
                                const int32_t* features, int32_t count, double reg_lambda,
                                int32_t min_samples_leaf, BinSums& left);

// For the one-hot hyperplane on feature f, a value on the side of every threshold between
// bins where the feature's value is, at the node's n rows: the row's bin's value (between the
// bin's edges), or not a number for the rows it sends right whatever their value (the missing
// code); read from the codes, not from X.
void axis_projection(const BinnedMatrix& bins, const int32_t* rows, int32_t n, int32_t f,
                     double* proj, ThreadPool& pool);

}  // namespace vantrel
