// What every split search of a node needs first: SEFR class weights and labels from the
// gradient signs, and the feature ranges over the node's rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/threads/thread_pool.h"
#include "node_stats.h"
#include "sorted_rows.h"

namespace vantrel {

struct NodePrep {
    std::vector<double> weight;       // |g| w over its total: the SEFR class weight
    std::vector<int32_t> label;       // 1 where g > 0, else 0
    std::vector<double> feature_min;  // per feature over the node's rows, ignoring NaN
    std::vector<double> feature_max;
    std::vector<uint8_t> informative;  // 1 where feature_max > feature_min
    bool any_informative = false;
};

// Fills the weights and labels of prep; false when the gradient mass sum(|g| w) is at most
// 1e-15: such a node is a leaf. The mass is summed in position order on the calling thread.
bool prepare_node(const NodeStats& stats, NodePrep& prep, ThreadPool& pool);

// The ranges as a scan of the node's n rows of X in node order finds them: the first of
// equal extremes in node order (which keeps the sign of a zero).
void scan_ranges(const double* X, int32_t d, const int32_t* rows, int32_t n, NodePrep& prep);

// The same ranges read off the node's rows sorted by each feature, in O(log n) per feature;
// X is the row-major training matrix of d features.
void sorted_ranges(const double* X, int32_t d, const SortedRows& sorted, int32_t n,
                   NodePrep& prep);

}  // namespace vantrel
