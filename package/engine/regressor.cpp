#include <optional>
#include <vector>

#include "boosters.h"
#include "core/boosting/regressor_fit.h"
#include "core/predictor/predict.h"

namespace vantrel::engine {

namespace {

py::tuple fit(const F64Array& X, const F64Array& y, const py::object& sample_weight,
              const py::object& X_val, const py::object& y_val, int32_t early_stopping_rounds,
              double time_limit, const py::dict& params, const py::object& callback,
              int32_t n_threads, const std::string& learner, int32_t max_bins) {
    return released_fit<RegressorBooster>(
        params, callback, time_limit, n_threads, learner, max_bins,
        [&] {
            return bindings::regressor_fit_inputs(X, y, sample_weight, X_val, y_val,
                                                  early_stopping_rounds);
        },
        [](VantrelRegressorCore& core, const bindings::RegressorFitInputs& in,
           const FitSettings& settings) {
            fit_regressor(core, in.train, in.y.data(), in.validation_rows(),
                          in.validation.y_data, settings);
        });
}

}  // namespace

void register_regressor(py::module_& m) {
    py::class_<RegressorBooster> cls(m, "Regressor");
    cls.def(
        "predict",
        [](const RegressorBooster& b, const F64Array& X, std::optional<int64_t> n_iterations,
           int32_t n_threads) {
            const auto [values, n] =
                predict_released(b.core, X, n_iterations, n_threads, &predict_regressor);
            return bindings::to_numpy(values, {n});
        },
        py::arg("X"), py::arg("n_iterations") = py::none(), py::arg("n_threads") = 1);
    def_staged<RegressorBooster>(
        cls, "staged_predict",
        [](const RegressorModel&, StagedScores& staged, int32_t n) {
            return bindings::to_numpy(staged.release(), {n});
        });
    def_model_state<RegressorBooster>(cls, &regressor_from_bytes);
    m.def("fit_regressor", &fit, py::arg("X"), py::arg("y"), py::arg("sample_weight"),
          py::arg("X_val"), py::arg("y_val"), py::arg("early_stopping_rounds"),
          py::arg("time_limit"), py::arg("params"), py::arg("callback"),
          py::arg("n_threads") = 1, py::arg("learner") = "exact", py::arg("max_bins") = 255);
}

}  // namespace vantrel::engine
