// Best single-feature threshold split of a node over a list of features, scanning the
// node's rows in the presorted order of each feature.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/threads/thread_pool.h"
#include "node_stats.h"
#include "sorted_rows.h"
#include "split_search.h"

namespace vantrel {

// Of one training row: w g and w h, the products the scans sum, side by side.
struct RowProducts {
    double wg;
    double wh;
};

// Features are tried in list order and a later one wins only with a strictly larger gain.
// Without a positive gain the result has feature -1 and threshold 0 (gain as found; -inf when
// the node is too small for two children of max(min_samples_leaf, 1) rows). totals are the
// node's fused sums of w g and w h in node order. X is the row-major training matrix of d
// features, products one entry per training row.
SplitCandidate axis_search(const double* X, int32_t d, const SortedRows& sorted,
                           int32_t n, const RowProducts* products, const int32_t* features,
                           int32_t n_features, const NodeTotals& totals, double reg_lambda,
                           int32_t min_samples_leaf, ScanWorkspace& work, ThreadPool& pool);

}  // namespace vantrel
