// Structural checks of a model read from untrusted bytes: after them, prediction can neither
// read out of bounds nor loop.
#pragma once

#include <cstdint>
#include <vector>

#include "core/estimators.h"
#include "core/tree.h"

namespace vantrel {

// Each tree's root is -1 (no root) or a node index; each split node's children lie after it
// in the node list and its coef holds n_features entries. Throws std::runtime_error otherwise.
void check_trees(const std::vector<Tree>& trees, int32_t n_features);

// check_trees on the model, and for a fitted estimator a class count prediction can size its
// results by, with the base scores it reads.
void check_loaded(const VantrelRegressorCore& est);
void check_loaded(const VantrelClassifierCore& est);

}  // namespace vantrel
