// Prediction from the first k boosting iterations of a model, for the staged methods.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "core/models.h"

namespace vantrel::engine {

// Trees per boosting iteration as prediction groups them: one for a regressor and a two-class
// classifier, n_classes otherwise.
inline std::size_t iteration_width(const RegressorModel&) { return 1; }
inline std::size_t iteration_width(const ClassifierModel& model) {
    return model.n_classes == 2 || model.n_classes <= 0 ? 1 : std::size_t(model.n_classes);
}

template <class Model>
std::size_t iteration_count(const Model& model) {
    return model.trees.size() / iteration_width(model);
}

// The model itself, or, when n_iterations is below its iteration count, a copy cut to its first
// n_iterations iterations, held in `cut`.
template <class Model>
const Model& first_iterations(const Model& model, std::optional<int64_t> n_iterations,
                              std::optional<Model>& cut) {
    if (!n_iterations || std::size_t(*n_iterations) >= iteration_count(model)) return model;
    cut.emplace(model);
    cut->trees.resize(std::size_t(*n_iterations) * iteration_width(model));
    return *cut;
}

inline void check_iteration_limit(std::optional<int64_t> n_iterations) {
    if (n_iterations && *n_iterations < 0) {
        throw std::invalid_argument("n_iterations must be non-negative");
    }
}

}  // namespace vantrel::engine
