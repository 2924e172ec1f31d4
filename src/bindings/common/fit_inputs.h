// The checked inputs of one fit, in the order and with the messages of the module's fit
// methods; shared by every binding that trains.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "arrays.h"
#include "core/boosting/fit_settings.h"
#include "core/boosting/training_data.h"

namespace vantrel::bindings {

// The array handles keep the caller's arrays alive while the core reads them in place.
struct RegressorFitInputs {
    F64Array X;
    F64Array y;
    TrainingSet train;
    ValidationSet validation;

    ValidationRows validation_rows() const { return {validation.X_data, validation.n_rows}; }
};

// Labels are private copies, taken where they are checked: caller code that runs later
// (conversions, hooks) cannot change them.
struct ClassifierFitInputs {
    F64Array X;
    TrainingSet train;
    std::vector<int32_t> labels;
    int32_t n_classes = 0;
    ValidationSet validation;
    std::vector<int32_t> val_labels;

    ValidationRows validation_rows() const { return {validation.X_data, validation.n_rows}; }
};

// The settings of a fit with the validation set's early stopping and the time budget; the rest
// (hooks, threads, split search) as FitSettings has them until the caller sets them.
inline FitSettings fit_settings(const ValidationSet& validation, double time_limit) {
    FitSettings settings;
    settings.rules = StoppingRules{validation.early_stopping_rounds, time_limit};
    return settings;
}

// Called once the training counts are known, before the validation set is looked at.
using RegressorCounts = std::function<void(int32_t n_features)>;
using ClassifierCounts = std::function<void(int32_t n_features, int32_t n_classes)>;

RegressorFitInputs regressor_fit_inputs(const F64Array& X_in, const F64Array& y_in,
                                        const py::object& sample_weight, const py::object& X_val,
                                        const py::object& y_val, int32_t early_stopping_rounds,
                                        const RegressorCounts& counts = {});

ClassifierFitInputs classifier_fit_inputs(const F64Array& X_in, const I64Array& y_in,
                                          const py::object& sample_weight,
                                          const py::object& X_val, const py::object& y_val_idx,
                                          int32_t early_stopping_rounds,
                                          const ClassifierCounts& counts = {});

}  // namespace vantrel::bindings
