/*
 * Exposes the classifier model to Python: plain and staged prediction, model state and the fit
 * function. Plain predictions go through predict_released, which checks the input and runs the
 * core without the interpreter lock; the NumPy arrays are made after it returns, with the lock
 * held again. Staged predictions give def_staged a finish step that turns the running raw scores
 * into one stage's result.
 */
#include <cstddef>
#include <optional>
#include <vector>

#include "boosters.h"
#include "core/boosting/classifier_fit.h"
#include "core/predictor/predict.h"

namespace vantrel::engine {

void register_classifier(py::module_& m) {
    using bindings::to_numpy;
    py::class_<ClassifierBooster> cls(m, "Classifier");
    cls.def(
        "predict",
        [](const ClassifierBooster& b, const F64Array& X, std::optional<int64_t> n_iterations,
           int32_t n_threads) {
            // The probabilities come back as one flat vector of rows * width values, so
            // predict_classes needs the width to find where each row starts.
            const int32_t width = output_width(b.core.model);
            const auto [classes, n] = predict_released(
                b.core, X, n_iterations, n_threads,
                [width](const ClassifierModel& model, const double* data, int32_t rows,
                        const PredictOptions& options) {
                    // Classes are taken from probabilities computed under the same options, so
                    // n_iterations limits both methods alike.
                    return predict_classes(predict_proba(model, data, rows, options), rows, width);
                });
            return to_numpy(classes, {n});
        },
        py::arg("X"), py::arg("n_iterations") = py::none(), py::arg("n_threads") = 1);
    cls.def(
        "predict_proba",
        [](const ClassifierBooster& b, const F64Array& X, std::optional<int64_t> n_iterations,
           int32_t n_threads) {
            const auto [proba, n] =
                predict_released(b.core, X, n_iterations, n_threads, &predict_proba);
            return to_numpy(proba, {n, output_width(b.core.model)});
        },
        py::arg("X"), py::arg("n_iterations") = py::none(), py::arg("n_threads") = 1);
    cls.def(
        "decision_function",
        [](const ClassifierBooster& b, const F64Array& X, std::optional<int64_t> n_iterations,
           int32_t n_threads) {
            // Two classes share a single score per row, so the result has shape (n,); three
            // classes give (n, 3).
            if (b.core.model.n_classes == 2) {
                const auto [raw, n] =
                    predict_released(b.core, X, n_iterations, n_threads, &predict_raw);
                return to_numpy(raw, {n});
            }
            const auto [raw, n] =
                predict_released(b.core, X, n_iterations, n_threads, &predict_raw_multi);
            return to_numpy(raw, {n, b.core.model.n_classes});
        },
        py::arg("X"), py::arg("n_iterations") = py::none(), py::arg("n_threads") = 1);
    // The probabilities of the current stage into proba, on the stages' threads without the
    // lock.
    const auto stage_proba = [](const ClassifierModel& model, StagedScores& staged, int32_t n,
                                double* proba) {
        // Entered with the lock held and left with it held. No Python object may be made in
        // between, so the caller allocates proba beforehand.
        py::gil_scoped_release release;
        probabilities(model, staged.scores(), n, proba, staged.pool());
    };
    def_staged<ClassifierBooster>(
        cls, "staged_predict",
        [stage_proba](const ClassifierModel& model, StagedScores& staged, int32_t n) {
            const int32_t width = output_width(model);
            // Widened before multiplying, as the product can exceed 32 bits: 1,000,000,000 rows of
            // 3 classes need 3,000,000,000 values.
            std::vector<double> proba(std::size_t(n) * std::size_t(width));
            stage_proba(model, staged, n, proba.data());
            return to_numpy(predict_classes(proba, n, width), {n});
        });
    def_staged<ClassifierBooster>(
        cls, "staged_predict_proba",
        [stage_proba](const ClassifierModel& model, StagedScores& staged, int32_t n) {
            // Allocated while the lock is held, then filled in place without it, which spares a
            // copy from a vector.
            py::array_t<double> proba({py::ssize_t(n), py::ssize_t(output_width(model))});
            stage_proba(model, staged, n, proba.mutable_data());
            return proba;
        });
    def_staged<ClassifierBooster>(
        cls, "staged_decision_function",
        [](const ClassifierModel& model, StagedScores& staged, int32_t n) {
            if (model.n_classes == 2) return to_numpy(staged.release(), {n});
            return to_numpy(staged.release(), {n, model.n_classes});
        });
    cls.def_property_readonly("n_classes", [](const ClassifierBooster& b) {
        return b.core.model.n_classes;
    });
    def_model_state<ClassifierBooster>(cls, &classifier_from_bytes);
    def_fit<ClassifierBooster, I64Array>(
        m, "fit_classifier", &bindings::classifier_fit_inputs,
        [](VantrelClassifierCore& core, const bindings::ClassifierFitInputs& in,
           const FitSettings& settings) {
            // The pointers borrow from `in`, which def_fit keeps on its frame until training has
            // returned.
            fit_classifier(core, in.train, in.labels.data(), in.n_classes, in.validation_rows(),
                           in.validation.y_idx_data, settings);
        });
}

}  // namespace vantrel::engine
