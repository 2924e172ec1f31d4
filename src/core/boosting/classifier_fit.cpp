#include "classifier_fit.h"

#include <memory>
#include <stdexcept>

#include "boosting_loop.h"
#include "losses.h"

namespace vantrel {

namespace {

// Largest label whose class count still fits a signed 32-bit integer.
constexpr int64_t kMaxLabel = 2147483646;

}  // namespace

void check_training_labels(const int64_t* y, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        if (y[i] < 0 || y[i] > kMaxLabel) {
            throw std::invalid_argument("y_idx must hold class indices from 0 to 2147483646");
        }
    }
}

int32_t class_count(const int64_t* y, int32_t n) {
    int64_t largest = -1;
    for (int32_t i = 0; i < n; ++i) {
        if (y[i] > largest) largest = y[i];
    }
    return static_cast<int32_t>(largest + 1);
}

void check_validation_labels(const int64_t* y_val, int32_t m, int32_t n_classes) {
    bool seen = false;
    for (int32_t j = 0; j < m; ++j) {
        if (y_val[j] >= n_classes) {
            throw std::invalid_argument("validation labels must be less than the number of classes");
        }
        seen = seen || y_val[j] >= 0;
    }
    if (m > 0 && !seen) {
        throw std::invalid_argument("validation set has no rows with a class seen in training");
    }
}

void fit_classifier(VantrelClassifierCore& est, const TrainingSet& train, const int64_t* y,
                    int32_t n_classes, const ValidationRows& val, const int64_t* y_val,
                    const FitSettings& settings) {
    const BoostParams& params = est.params;
    const int32_t K = n_classes;
    const TimeBudget budget(settings.rules.time_limit);

    ClassifierModel model;
    model.n_features = train.d;
    model.n_classes = K;
    model.learning_rate = params.learning_rate;
    model.multiclass = K > 2;
    const Targets<int64_t> labels{y, train.n, y_val, val.m};
    const std::unique_ptr<BoostingLoss> loss =
        task_loss(true, K, Targets<double>{}, labels, train.weights, params.learning_rate);
    if (model.multiclass) model.tree_scale = SoftmaxLoss::tree_scale(K);
    model.trees_per_iteration = loss->width();
    model.base_scores = loss->base_scores();
    boost_and_commit(est, model, *loss, BoostingRun{params, train, val, settings, budget});
}

}  // namespace vantrel
