// Test helper: one tree's outputs as prediction computes them.
#pragma once

#include <cstdint>
#include <vector>

#include "core/models.h"
#include "core/predictor/predict.h"

namespace vantrel {

// The output of `tree` for each of the n rows of the row-major X of d features: the prediction
// of a model of that tree alone with factor 1, fma(1, v, 0) being v for every v but -0.0.
inline std::vector<double> tree_outputs(const Tree& tree, const double* X, int32_t n, int32_t d) {
    RegressorModel model;
    model.n_features = d;
    model.learning_rate = 1.0;
    model.trees = {tree};
    return predict_regressor(model, X, n);
}

}  // namespace vantrel
