#include <stdexcept>

#include "classes.h"
#include "core/predict.h"
#include "core/regressor_fit.h"
#include "estimator_class.h"
#include "interrupts.h"

namespace vantrel::bindings {

namespace {

void fit(VantrelRegressorCore& est, const F64Array& X_in, const F64Array& y_in,
         const py::object& sample_weight, const py::object& X_val, const py::object& y_val,
         int32_t early_stopping_rounds, double time_limit) {
    const F64Array X = coerce_2d_f64(X_in, "X");
    TrainingSet train{X.data(), row_count(X, "X"), column_count(X, "X"), {}};
    const F64Array y = coerce_1d_f64(y_in, "y");
    if (X.shape(0) != y.shape(0)) {
        throw std::invalid_argument("X and y must have the same number of rows");
    }
    est.n_features_in = train.d;
    train.weights = read_weights(sample_weight, train.n);
    ValidationSet validation;
    prepare_validation(X_val, train.d, early_stopping_rounds, validation);
    if (validation.X_data != nullptr) {
        validation.y_val = validation_targets_f64(y_val, validation, "y_val");
        validation.y_data = validation.y_val.data();
    }
    FitHooks hooks;
    hooks.poll = check_signals;
    fit_regressor(est, train, y.data(), ValidationRows{validation.X_data, validation.n_rows},
                  validation.y_data, StoppingRules{validation.early_stopping_rounds, time_limit},
                  hooks);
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
            return to_numpy(predict_regressor(est.model, X.data(), n, prediction_poll(est)), {n});
        },
        py::arg("X"));
    def_state<Core>(cls);
    def_model_size<Core>(cls);
    def_byte_format<Core>(cls, &regressor_from_bytes);
}

}  // namespace vantrel::bindings
