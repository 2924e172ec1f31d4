// Best single-feature threshold split of a node over a list of features.
#pragma once

#include <cstdint>
#include <vector>

#include "node_stats.h"
#include "split_search.h"

namespace vantrel {

// Features are tried in list order and a later one wins only with a strictly larger gain.
// Without a positive gain the result has feature -1 and threshold 0 (gain as found; -inf when
// the node is too small for two children of max(min_samples_leaf, 1) rows).
SplitCandidate axis_search(const double* X, int32_t d, const std::vector<int32_t>& rows,
                           const NodeStats& stats, const std::vector<int32_t>& features,
                           double reg_lambda, int32_t min_samples_leaf);

}  // namespace vantrel
