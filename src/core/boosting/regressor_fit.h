// Gradient boosting on squared error for the regressor.
#pragma once

#include "boosting.h"
#include "core/estimators.h"
#include "core/learner/learner_choice.h"

namespace vantrel {

// Trains on checked inputs (y has n targets, y_val has val.m) and commits the model,
// validation_loss, best_iteration and fitted to `est` only when training succeeds; a hook
// that throws fails the fit with that exception. The fit runs on n_threads threads (the
// calling one included) and gives the same model for every count; `learner` picks the split
// search that grows its trees.
void fit_regressor(VantrelRegressorCore& est, const TrainingSet& train, const double* y,
                   const ValidationRows& val, const double* y_val, const StoppingRules& rules,
                   const FitHooks& hooks = {}, int32_t n_threads = 1,
                   const LearnerChoice& learner = {});

}  // namespace vantrel
