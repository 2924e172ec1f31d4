/*
 * Exposes the regressor model to Python: prediction, staged prediction, model state and the fit
 * function. The shared helpers run the core without the interpreter lock, and each prediction
 * becomes a one-dimensional array with one value per row.
 */
#include <optional>
#include <vector>

#include "boosters.h"
#include "core/boosting/regressor_fit.h"
#include "core/predictor/predict.h"

namespace vantrel::engine {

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
            // The raw scores are already the predicted values, so a stage needs neither the model
            // nor a further transformation.
            return bindings::to_numpy(staged.release(), {n});
        });
    def_model_state<RegressorBooster>(cls, &regressor_from_bytes);
    def_fit<RegressorBooster, F64Array>(
        m, "fit_regressor", &bindings::regressor_fit_inputs,
        [](VantrelRegressorCore& core, const bindings::RegressorFitInputs& in,
           const FitSettings& settings) {
            // The pointers borrow from `in`, which outlives the training call.
            fit_regressor(core, in.train, in.y.data(), in.validation_rows(), in.validation.y_data,
                          settings);
        });
}

}  // namespace vantrel::engine
