// What a node's split searches read: the matrix, the node's rows (in partition order and sorted
// by each feature), its statistics, its preparation and its totals.
#pragma once

#include <cstdint>

#include "newton_stats.h"
#include "node_prep.h"
#include "node_stats.h"
#include "sorted_rows.h"

namespace vantrel {

struct NodeView {
    const double* X;     // the row-major training matrix
    int32_t d;           // its feature count
    const int32_t* rows;  // the node's n training rows in partition order
    int32_t n;
    SortedRows sorted;  // its rows sorted by each feature, where the fit keeps feature orders
    const RowProducts* products;  // per training row, where the fit keeps feature orders
    const NodeStats& stats;
    const NodePrep& prep;
    NodeTotals totals;
};

}  // namespace vantrel
