// Best single-feature threshold split of a node over a list of features, scanning the
// node's rows in the presorted order of each feature.
#pragma once

#include <cstdint>
#include <vector>

#include "core/threads/thread_pool.h"
#include "node_view.h"
#include "split_rules.h"
#include "split_search.h"

namespace vantrel {

// Features are tried in list order and a later one wins only with a strictly larger gain.
// Without a positive gain the result has feature -1 and threshold 0 (gain as found; -inf when
// the node is too small for two children of max(min_samples_leaf, 1) rows). Reads the node's
// sorted rows, the products of its rows and its totals.
SplitCandidate axis_search(const NodeView& node, const std::vector<int32_t>& features,
                           const SplitRules& rules, ScanWorkspace& work, ThreadPool& pool);

}  // namespace vantrel
