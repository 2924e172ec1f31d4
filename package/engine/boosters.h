// The engine's models and what their two Python classes share. A model is immutable once
// made (fit returns a new one), so threads may predict with one while others train.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/common/arrays.h"
#include "bindings/common/fit_inputs.h"
#include "bindings/common/numpy_result.h"
#include "bindings/common/prediction_input.h"
#include "core/boost_params.h"
#include "core/boosting/fit_settings.h"
#include "core/estimators.h"
#include "core/learner/learner_choice.h"
#include "core/predictor/score_bound.h"
#include "io/model_format.h"
#include "iteration_limit.h"
#include "released_calls.h"
#include "stages.h"

namespace vantrel::engine {

namespace py = pybind11;
using bindings::F64Array;
using bindings::I64Array;

// The estimator core keeps the hyper-parameters, which its byte form carries.
struct ClassifierBooster {
    VantrelClassifierCore core;
};
struct RegressorBooster {
    VantrelRegressorCore core;
};

// The nine hyper-parameters from a dict keyed by their names.
BoostParams boost_params(const py::dict& params);

// The split search named "exact" or "hist", with max_bins bins a feature (2 to 255) for
// "hist"; anything else raises ValueError.
LearnerChoice learner_choice(const std::string& learner, int32_t max_bins);

// Trains `booster` through `train(core, settings)` without the interpreter lock, the hooks of
// the settings made here, and returns (model, validation_loss, best_iteration, feature_gains).
// The history stays out of the model, so that a model is exactly what its bytes hold.
template <class Booster, class Train>
py::tuple train_released(Booster booster, const py::object& callback, FitSettings settings,
                         Train train) {
    SignalCheck signals;
    std::vector<double> gains;
    settings.hooks = released_fit_hooks(signals, callback, gains);
    {
        py::gil_scoped_release release;
        train(booster.core, settings);
    }
    const std::vector<double> history = std::move(booster.core.validation_loss);
    booster.core.validation_loss.clear();
    const int32_t best_iteration = booster.core.best_iteration;
    return py::make_tuple(std::move(booster), history, best_iteration, gains);
}

// Registers name(X, y, sample_weight, X_val, y_val, early_stopping_rounds, time_limit, params,
// callback, n_threads=1, learner="exact", max_bins=255), one fit of the engine: the thread
// count, the split search and the hyper-parameters checked in that order, then read_inputs (a
// bindings reader of fit inputs, with no hook on the counts) checks the arrays, and
// fit(core, inputs, settings) trains as train_released does.
template <class Booster, class YArray, class ReadInputs, class Fit>
void def_fit(py::module_& m, const char* name, ReadInputs read_inputs, Fit fit) {
    const auto run = [read_inputs, fit](
                         const F64Array& X, const YArray& y, const py::object& sample_weight,
                         const py::object& X_val, const py::object& y_val,
                         int32_t early_stopping_rounds, double time_limit, const py::dict& params,
                         const py::object& callback, int32_t n_threads, const std::string& learner,
                         int32_t max_bins) {
        const int32_t threads = checked_threads(n_threads);
        const LearnerChoice choice = learner_choice(learner, max_bins);
        Booster booster;
        booster.core.params = boost_params(params);
        const auto in = read_inputs(X, y, sample_weight, X_val, y_val, early_stopping_rounds, {});
        FitSettings settings = bindings::fit_settings(in.validation, time_limit);
        settings.n_threads = threads;
        settings.learner = choice;
        return train_released(std::move(booster), callback, std::move(settings),
                              [&](auto& core, const FitSettings& fit_settings) {
                                  fit(core, in, fit_settings);
                              });
    };
    m.def(name, run, py::arg("X"), py::arg("y"), py::arg("sample_weight"), py::arg("X_val"),
          py::arg("y_val"), py::arg("early_stopping_rounds"), py::arg("time_limit"),
          py::arg("params"), py::arg("callback"), py::arg("n_threads") = 1,
          py::arg("learner") = "exact", py::arg("max_bins") = 255);
}

// predict(model, X, n, options) on the first n_iterations iterations (all when None) with
// n_threads threads, with the checks of the module's prediction methods, run without the
// interpreter lock. Returns the result with the row count n.
template <class Core, class Predict>
auto predict_released(const Core& core, const F64Array& X_in, std::optional<int64_t> n_iterations,
                      int32_t n_threads, Predict predict) {
    const int32_t limit = iteration_limit(n_iterations);
    const int32_t threads = checked_threads(n_threads);
    const auto [X, n] = bindings::prediction_input(core, X_in);
    py::gil_scoped_release release;
    SignalCheck signals;
    return std::make_pair(
        predict(core.model, X.data(), n, PredictOptions{released_poll(signals), limit, threads}),
        n);
}

// Registers name(X, n_threads=1): the stages of a prediction on X by the booster's model, with
// the checks of the module's prediction methods; finish(model, staged, n) makes each stage's
// result from its raw scores.
template <class Booster, class PyClass, class Finish>
void def_staged(PyClass& cls, const char* name, Finish finish) {
    const auto stages = [finish](const py::object& self, const F64Array& X_in,
                                 int32_t n_threads) {
        const auto& core = self.cast<const Booster&>().core;
        const int32_t threads = checked_threads(n_threads);
        auto [X, n] = bindings::prediction_input(core, X_in);
        return std::make_unique<Stages>(
            self, core.model.trees, core.model.n_features, forest_sum(core.model), std::move(X),
            n, threads, [&model = core.model, n = n, finish](StagedScores& staged) {
                return py::object(finish(model, staged, n));
            });
    };
    cls.def(name, stages, py::arg("X"), py::arg("n_threads") = 1);
}

// fitted, score_bound, n_features, n_iterations, to_bytes, from_bytes and pickling through
// the bytes.
template <class Booster, class Core, class PyClass>
void def_model_state(PyClass& cls, Core (*read)(const char*, size_t)) {
    // False only for bytes of an unfitted core, which from_bytes reads as they are.
    cls.def_property_readonly("fitted", [](const Booster& b) { return b.core.fitted; });
    cls.def_property_readonly("score_bound",
                              [](const Booster& b) { return score_bound(b.core.model); });
    cls.def_property_readonly("n_features",
                              [](const Booster& b) { return b.core.model.n_features; });
    cls.def_property_readonly("n_iterations",
                              [](const Booster& b) { return iteration_count(b.core.model); });
    const auto write = [](const Booster& b) {
        const std::string bytes = to_bytes(b.core);
        return py::bytes(bytes.data(), bytes.size());
    };
    const auto load = [read](const py::bytes& data) {
        const std::string_view view = data;
        return Booster{read(view.data(), view.size())};
    };
    cls.def("to_bytes", write);
    cls.def_static("from_bytes", load, py::arg("data"));
    cls.def(py::pickle(write, load));
}

void register_classifier(py::module_& m);
void register_regressor(py::module_& m);
void register_sharded(py::module_& m);

}  // namespace vantrel::engine
