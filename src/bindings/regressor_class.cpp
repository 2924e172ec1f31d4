/*
 * Exposes the regressor estimator to Python, with floating-point targets and a single prediction
 * method. Training turns the arguments into checked inputs, adds settings and a signal poll, and
 * calls fit_regressor; predict validates X, then reads est.model in place and returns one value
 * per row.
 */
#include "classes.h"
#include "core/boosting/regressor_fit.h"
#include "core/predictor/predict.h"
#include "estimator_class.h"
#include "common/fit_inputs.h"
#include "common/interrupts.h"
#include "common/numpy_result.h"
#include "common/prediction_input.h"

namespace vantrel::bindings {

namespace {

void fit(VantrelRegressorCore& est, const F64Array& X_in, const F64Array& y_in,
         const py::object& sample_weight, const py::object& X_val, const py::object& y_val,
         int32_t early_stopping_rounds, double time_limit) {
    const RegressorFitInputs in =
        regressor_fit_inputs(X_in, y_in, sample_weight, X_val, y_val, early_stopping_rounds,
                             [&est](int32_t n_features) { est.n_features_in = n_features; });
    // The stopping rounds come from in.validation, where they are already known to be
    // non-negative, while time_limit is passed on as given.
    FitSettings settings = fit_settings(in.validation, time_limit);
    settings.hooks.poll = check_signals;
    fit_regressor(est, in.train, in.y.data(), in.validation_rows(), in.validation.y_data,
                  settings);
}

}  // namespace

void register_regressor(py::module_& m) {
    using Core = VantrelRegressorCore;
    py::class_<Core> cls(m, "VantrelRegressorCore");
    def_constructor<Core>(cls);
    def_fit(cls, &fit, "y", "y_val");
    def_history<Core>(cls);
    cls.def(
        "predict",
        [](const Core& est, const F64Array& X_in) {
            const auto [X, n] = prediction_input(est, X_in);
            // to_numpy does not compare sizes, so the shape {n} has to match the number of values
            // the core returns.
            return to_numpy(predict_regressor(est.model, X.data(), n, {prediction_poll(est)}), {n});
        },
        py::arg("X"));
    def_state<Core>(cls);
    def_model_size<Core>(cls);
    def_byte_format<Core>(cls, &regressor_from_bytes);
}

}  // namespace vantrel::bindings
