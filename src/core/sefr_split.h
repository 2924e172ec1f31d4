// The SEFR hyperplane of a node: a linear two-class fit on the gradient signs, weighted by
// gradient mass, whose projection is then cut by the threshold scan.
#pragma once

#include <cstdint>
#include <vector>

#include "node_prep.h"
#include "node_stats.h"
#include "split_search.h"

namespace vantrel {

// Fills coef (d entries) and proj (one per position), both zero on entry, and returns the
// best threshold on the projections. A class without weight, or running out of memory after
// the scaled matrix is allocated, gives no candidate, with coef and proj as far as computed.
SplitCandidate sefr_split(const NodeStats& stats, const NodePrep& prep, const double* X, int32_t d,
                          const std::vector<int32_t>& rows, double reg_lambda,
                          int32_t min_samples_leaf, std::vector<double>& coef,
                          std::vector<double>& proj);

}  // namespace vantrel
