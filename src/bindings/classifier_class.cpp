#include <stdexcept>
#include <vector>

#include "classes.h"
#include "core/classifier_fit.h"
#include "core/predict.h"
#include "estimator_class.h"
#include "interrupts.h"

namespace vantrel::bindings {

namespace {

void fit(VantrelClassifierCore& est, const F64Array& X_in, const I64Array& y_in,
         const py::object& sample_weight, const py::object& X_val, const py::object& y_val_idx,
         int32_t early_stopping_rounds, double time_limit) {
    const F64Array X = coerce_2d_f64(X_in, "X");
    TrainingSet train{X.data(), row_count(X, "X"), column_count(X, "X"), {}};
    const I64Array y = coerce_1d_i64(y_in, "y_idx");
    if (X.shape(0) != y.shape(0)) {
        throw std::invalid_argument("X and y_idx must have the same number of rows");
    }
    // Labels index buffers, and the conversions below can run caller code that changes the
    // caller's array: only this private copy is checked and used.
    const std::vector<int64_t> labels(y.data(), y.data() + train.n);
    check_training_labels(labels.data(), train.n);
    train.weights = read_weights(sample_weight, train.n);
    const int32_t n_classes = class_count(labels.data(), train.n);
    est.n_features_in = train.d;
    est.n_classes = n_classes;
    ValidationSet validation;
    prepare_validation(X_val, train.d, early_stopping_rounds, validation);
    std::vector<int64_t> val_labels;
    if (validation.X_data != nullptr) {
        validation.y_val_idx = validation_targets_i64(y_val_idx, validation, "y_val_idx");
        val_labels.assign(validation.y_val_idx.data(),
                          validation.y_val_idx.data() + validation.n_rows);
        validation.y_idx_data = val_labels.data();
        check_validation_labels(validation.y_idx_data, validation.n_rows, n_classes);
    }
    FitHooks hooks;
    hooks.poll = check_signals;
    fit_classifier(est, train, labels.data(), n_classes,
                   ValidationRows{validation.X_data, validation.n_rows}, validation.y_idx_data,
                   StoppingRules{validation.early_stopping_rounds, time_limit}, hooks);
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
            const auto [X, n] = prediction_input(est, X_in);
            const std::vector<double> proba =
                predict_proba(est.model, X.data(), n, prediction_poll(est));
            return to_numpy(predict_classes(proba, n, output_width(est.model)), {n});
        },
        py::arg("X"));
    cls.def(
        "predict_proba",
        [](const Core& est, const F64Array& X_in) {
            const auto [X, n] = prediction_input(est, X_in);
            return to_numpy(predict_proba(est.model, X.data(), n, prediction_poll(est)),
                            {n, output_width(est.model)});
        },
        py::arg("X"));
    cls.def(
        "decision_function",
        [](const Core& est, const F64Array& X_in) {
            const auto [X, n] = prediction_input(est, X_in);
            const Poll poll = prediction_poll(est);
            if (est.model.n_classes == 2) {
                return to_numpy(predict_raw(est.model, X.data(), n, poll), {n});
            }
            return to_numpy(predict_raw_multi(est.model, X.data(), n, poll),
                            {n, est.model.n_classes});
        },
        py::arg("X"));
    def_state<Core>(cls);
    cls.def_property_readonly("n_classes", [](const Core& c) { return c.n_classes; });
    def_model_size<Core>(cls);
    def_byte_format<Core>(cls, &classifier_from_bytes);
}

}  // namespace vantrel::bindings
