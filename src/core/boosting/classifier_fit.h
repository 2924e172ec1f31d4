// Gradient boosting on the logistic loss (two classes) or the softmax loss (three or more).
#pragma once

#include <cstdint>
#include <vector>

#include "core/estimators.h"
#include "fit_settings.h"
#include "training_data.h"

namespace vantrel {

// The n training labels as a fit keeps them, each read once: labels that are negative or too
// large to be a class index with a 32-bit count are refused.
std::vector<int32_t> training_labels(const int64_t* y, int32_t n);

// Class count K: 1 plus the largest label, 0 without rows.
int32_t class_count(const int32_t* y, int32_t n);

// The m validation labels as a fit keeps them, each read once. A label must be below K, and
// at least one must be 0 or more (negative labels mark classes that training never saw; they
// are kept as -1).
std::vector<int32_t> validation_labels(const int64_t* y_val, int32_t m, int32_t n_classes);

// Trains on checked inputs and commits the model, validation_loss, best_iteration and
// fitted to `est` only when training succeeds; a hook of the settings that throws fails the
// fit with that exception. y and y_val are indexed by, so they must be private to the call:
// caller code that runs in the hooks must not be able to change them after their checks.
void fit_classifier(VantrelClassifierCore& est, const TrainingSet& train, const int32_t* y,
                    int32_t n_classes, const ValidationRows& val, const int32_t* y_val,
                    const FitSettings& settings = {});

}  // namespace vantrel
