// What every split search of a node needs first: SEFR class weights and labels from the
// gradient signs, and the feature ranges over the node's rows.
#pragma once

#include <cstdint>
#include <vector>

#include "node_stats.h"

namespace vantrel {

struct NodePrep {
    std::vector<double> weight;       // |g| w over its total: the SEFR class weight
    std::vector<int32_t> label;       // 1 where g > 0, else 0
    std::vector<double> feature_min;  // per feature over the node's rows, ignoring NaN
    std::vector<double> feature_max;
    std::vector<uint8_t> informative;  // 1 where feature_max > feature_min
    bool any_informative = false;
};

// Fills prep for the n rows of the node; false when the gradient mass sum(|g| w) is at most
// 1e-15: such a node is a leaf.
bool prepare_node(const NodeStats& stats, const double* X, int32_t d, const int32_t* rows,
                  int32_t n, NodePrep& prep);

}  // namespace vantrel
