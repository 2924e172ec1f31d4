// The checks every prediction method makes before it evaluates, in both modules.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "arrays.h"

namespace vantrel::bindings {

// Fitted, 2-D, and the column count of the fitted model, in that order. Returns the
// C-contiguous X and its row count.
template <class Core>
std::pair<F64Array, int32_t> prediction_input(const Core& est, const F64Array& X_in) {
    if (!est.fitted) throw std::runtime_error("Model is not fitted");
    F64Array X = coerce_2d_f64(X_in, "X");
    if (column_count(X, "X") != est.model.n_features) {
        throw std::invalid_argument("X has incorrect number of features");
    }
    const int32_t n = row_count(X, "X");
    return {std::move(X), n};
}

}  // namespace vantrel::bindings
