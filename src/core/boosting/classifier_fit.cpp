/*
 * Checks and narrows the class labels, then sets up and trains a classifier. The label functions
 * come first, because fit_classifier takes labels already converted and a class count, which also
 * bounds the validation labels. The fit picks the loss from that count, copies the loss's width
 * and base scores into a new model, and leaves the iterations and the commit to boost_and_commit.
 */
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

std::vector<int32_t> training_labels(const int64_t* y, int32_t n) {
    std::vector<int32_t> labels(n);
    for (int32_t i = 0; i < n; ++i) {
        const int64_t label = y[i];
        if (label < 0 || label > kMaxLabel) {
            throw std::invalid_argument("y_idx must hold class indices from 0 to 2147483646");
        }
        labels[i] = static_cast<int32_t>(label);
    }
    return labels;
}

int32_t class_count(const int32_t* y, int32_t n) {
    // Starting at -1 makes no rows give 0 classes. Labels 0 and 2 give 3, so an absent class 1
    // still counts.
    int64_t largest = -1;
    for (int32_t i = 0; i < n; ++i) {
        if (y[i] > largest) largest = y[i];
    }
    return static_cast<int32_t>(largest + 1);
}

std::vector<int32_t> validation_labels(const int64_t* y_val, int32_t m, int32_t n_classes) {
    std::vector<int32_t> labels(m);
    bool seen = false;
    for (int32_t j = 0; j < m; ++j) {
        const int64_t label = y_val[j];
        if (label >= n_classes) {
            throw std::invalid_argument("validation labels must be less than the number of classes");
        }
        // Negative labels pass but do not set seen, so a set made up only of them is refused
        // below, while an empty set is accepted.
        seen = seen || label >= 0;
        labels[j] = label < 0 ? -1 : static_cast<int32_t>(label);
    }
    if (m > 0 && !seen) {
        throw std::invalid_argument("validation set has no rows with a class seen in training");
    }
    return labels;
}

void fit_classifier(VantrelClassifierCore& est, const TrainingSet& train, const int32_t* y,
                    int32_t n_classes, const ValidationRows& val, const int32_t* y_val,
                    const FitSettings& settings) {
    const BoostParams& params = est.params;
    const int32_t K = n_classes;
    // Started before the loss is built, so that setup counts against the time limit.
    const TimeBudget budget(settings.rules.time_limit);

    ClassifierModel model;
    model.n_features = train.d;
    model.n_classes = K;
    model.learning_rate = params.learning_rate;
    model.multiclass = K > 2;
    const Targets<int32_t> labels{y, train.n, y_val, val.m};
    const std::unique_ptr<BoostingLoss> loss =
        task_loss(true, K, Targets<double>{}, labels, train.weights, params.learning_rate);
    if (model.multiclass) model.tree_scale = SoftmaxLoss::tree_scale(K);
    model.trees_per_iteration = loss->width();
    model.base_scores = loss->base_scores();
    // The commit moves model into est, so its other fields have to be filled in before this call.
    boost_and_commit(est, model, *loss, BoostingRun{params, train, val, settings, budget});
}

}  // namespace vantrel
