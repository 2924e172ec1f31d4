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
    // Successful fits so far: a prediction that lets caller code run checks it to notice
    // a refit of this estimator from that code. Not part of the stored state.
    uint64_t generation = 0;
};

struct VantrelClassifierCore {
    BoostParams params;
    bool fitted = false;
    int32_t n_features_in = 0;
    int32_t n_classes = 0;
    ClassifierModel model;
    std::vector<double> validation_loss;
    int32_t best_iteration = 0;
    uint64_t generation = 0;  // as for the regressor
};

// After a commit the estimator-level counts equal the model's.
inline void sync_counts(VantrelRegressorCore& est) { est.n_features_in = est.model.n_features; }
inline void sync_counts(VantrelClassifierCore& est) {
    est.n_features_in = est.model.n_features;
    est.n_classes = est.model.n_classes;
}

// Memory estimate of the fitted model; 0 while unfitted.
uint64_t model_size_bytes(const VantrelRegressorCore& est);
uint64_t model_size_bytes(const VantrelClassifierCore& est);

}  // namespace vantrel
