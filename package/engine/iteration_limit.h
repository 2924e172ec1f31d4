// Prediction from the first k boosting iterations of a model, for the staged methods.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/predictor/forest_sum.h"
#include "core/predictor/predict.h"

namespace vantrel::engine {

// Boosting iterations as prediction groups the trees.
template <class Model>
std::size_t iteration_count(const Model& model) {
    return model.trees.size() / forest_sum(model).per_iteration;
}

// The core's iteration limit for an optional Python count: all iterations for None or any count
// beyond 32 bits; a negative count stays negative, which prediction rejects.
inline int32_t iteration_limit(std::optional<int64_t> n_iterations) {
    if (!n_iterations || *n_iterations >= kAllIterations) return kAllIterations;
    return *n_iterations < 0 ? -1 : static_cast<int32_t>(*n_iterations);
}

}  // namespace vantrel::engine
