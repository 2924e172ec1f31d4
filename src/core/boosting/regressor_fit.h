// Gradient boosting on squared error for the regressor.
#pragma once

#include "core/estimators.h"
#include "fit_settings.h"
#include "training_data.h"

namespace vantrel {

// Trains on checked inputs (y has n targets, y_val has val.m) and commits the model,
// validation_loss, best_iteration and fitted to `est` only when training succeeds; a hook
// of the settings that throws fails the fit with that exception.
void fit_regressor(VantrelRegressorCore& est, const TrainingSet& train, const double* y,
                   const ValidationRows& val, const double* y_val,
                   const FitSettings& settings = {});

}  // namespace vantrel
