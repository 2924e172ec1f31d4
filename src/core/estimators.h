// The two estimator cores: hyper-parameters, fitted model and the state of the last fit.
#pragma once

#include <cstdint>
#include <vector>

#include "boost_params.h"
#include "models.h"

namespace vantrel {

struct VantrelRegressorCore {
    BoostParams params;
    bool fitted = false;
    int32_t n_features_in = 0;
    RegressorModel model;
    std::vector<double> validation_loss;
    int32_t best_iteration = 0;
};

struct VantrelClassifierCore {
    BoostParams params;
    bool fitted = false;
    int32_t n_features_in = 0;
    int32_t n_classes = 0;
    ClassifierModel model;
    std::vector<double> validation_loss;
    int32_t best_iteration = 0;
};

// Memory estimate of the fitted model; 0 while unfitted.
uint64_t model_size_bytes(const VantrelRegressorCore& est);
uint64_t model_size_bytes(const VantrelClassifierCore& est);

}  // namespace vantrel
