/*
 * Exposes the classifier estimator to Python. Training passes the arguments through
 * classifier_fit_inputs and lends pointers into the checked result to fit_classifier. Each
 * prediction method first runs prediction_input, then evaluates est.model in place under a poll
 * that handles signals and detects a refit, and returns the outcome as a new numpy array.
 */
#include <vector>

#include "classes.h"
#include "core/boosting/classifier_fit.h"
#include "core/predictor/predict.h"
#include "estimator_class.h"
#include "common/fit_inputs.h"
#include "common/interrupts.h"
#include "common/numpy_result.h"
#include "common/prediction_input.h"

namespace vantrel::bindings {

namespace {

void fit(VantrelClassifierCore& est, const F64Array& X_in, const I64Array& y_in,
         const py::object& sample_weight, const py::object& X_val, const py::object& y_val_idx,
         int32_t early_stopping_rounds, double time_limit) {
    // The callback stores both counts before X_val is examined, so they stay on the estimator even
    // if a validation check then throws.
    const ClassifierFitInputs in = classifier_fit_inputs(
        X_in, y_in, sample_weight, X_val, y_val_idx, early_stopping_rounds,
        [&est](int32_t n_features, int32_t n_classes) {
            est.n_features_in = n_features;
            est.n_classes = n_classes;
        });
    FitSettings settings = fit_settings(in.validation, time_limit);
    // check_signals calls the Python C API, so the GIL has to stay held whenever the core runs
    // this poll.
    settings.hooks.poll = check_signals;
    fit_classifier(est, in.train, in.labels.data(), in.n_classes, in.validation_rows(),
                   in.validation.y_idx_data,
                   settings);
}

}  // namespace

void register_classifier(py::module_& m) {
    using Core = VantrelClassifierCore;
    py::class_<Core> cls(m, "VantrelClassifierCore");
    def_constructor<Core>(cls);
    def_fit(cls, &fit, "y_idx", "y_val_idx");
    def_history<Core>(cls);
    cls.def(
        "predict",
        [](const Core& est, const F64Array& X_in) {
            // Holding X here keeps a coerced copy alive while the core reads X.data().
            const auto [X, n] = prediction_input(est, X_in);
            const std::vector<double> proba =
                predict_proba(est.model, X.data(), n, {prediction_poll(est)});
            return to_numpy(predict_classes(proba, n, output_width(est.model)), {n});
        },
        py::arg("X"));
    cls.def(
        "predict_proba",
        [](const Core& est, const F64Array& X_in) {
            const auto [X, n] = prediction_input(est, X_in);
            return to_numpy(predict_proba(est.model, X.data(), n, {prediction_poll(est)}),
                            {n, output_width(est.model)});
        },
        py::arg("X"));
    cls.def(
        "decision_function",
        [](const Core& est, const F64Array& X_in) {
            const auto [X, n] = prediction_input(est, X_in);
            const PredictOptions options{prediction_poll(est)};
            // Two classes give one score per row, shape (n,), while three classes and 5 rows give
            // (5, 3). Both branches must yield the same array type for the lambda's return type to
            // be deduced.
            if (est.model.n_classes == 2) {
                return to_numpy(predict_raw(est.model, X.data(), n, options), {n});
            }
            return to_numpy(predict_raw_multi(est.model, X.data(), n, options),
                            {n, est.model.n_classes});
        },
        py::arg("X"));
    def_state<Core>(cls);
    cls.def_property_readonly("n_classes", [](const Core& c) { return c.n_classes; });
    def_model_size<Core>(cls);
    def_byte_format<Core>(cls, &classifier_from_bytes);
}

}  // namespace vantrel::bindings
