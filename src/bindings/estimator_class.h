// Registration pieces shared by the two classes of _vantrel_core, so that both expose the same
// constructor signature and accessors.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/boost_params.h"
#include "core/estimators.h"
#include "io/model_format.h"

namespace vantrel::bindings {

namespace py = pybind11;

template <class Core, class PyClass>
void def_constructor(PyClass& cls) {
    cls.def(py::init([](int32_t n_estimators, double learning_rate, int32_t max_depth,
                        int32_t min_samples_leaf, int32_t min_samples_split, double subsample,
                        const std::string& split_mode, double reg_lambda, uint32_t random_state) {
                Core core;
                core.params = BoostParams{n_estimators,     learning_rate,
                                          max_depth,        min_samples_leaf,
                                          min_samples_split, subsample,
                                          parse_split_mode(split_mode), reg_lambda,
                                          random_state};
                return core;
            }),
            py::arg("n_estimators") = 100, py::arg("learning_rate") = 0.1,
            py::arg("max_depth") = 3, py::arg("min_samples_leaf") = 10,
            py::arg("min_samples_split") = 2, py::arg("subsample") = 1.0,
            py::arg("split_mode") = "hybrid_sampled", py::arg("reg_lambda") = 0.0,
            py::arg("random_state") = 0);
}

// fit(X, <target>, sample_weight=None, X_val=None, <validation target>=None,
//     early_stopping_rounds=0, time_limit=0.0)
template <class PyClass, class Fit>
void def_fit(PyClass& cls, Fit fit, const char* target, const char* validation_target) {
    cls.def("fit", fit, py::arg("X"), py::arg(target), py::arg("sample_weight") = py::none(),
            py::arg("X_val") = py::none(), py::arg(validation_target) = py::none(),
            py::arg("early_stopping_rounds") = 0, py::arg("time_limit") = 0.0);
}

// validation_loss and best_iteration: the history of the last fit.
template <class Core, class PyClass>
void def_history(PyClass& cls) {
    cls.def_property_readonly("validation_loss",
                              [](const Core& c) { return std::vector<double>(c.validation_loss); });
    cls.def_property_readonly("best_iteration", [](const Core& c) { return c.best_iteration; });
}

// fitted and n_features_in.
template <class Core, class PyClass>
void def_state(PyClass& cls) {
    cls.def_property_readonly("fitted", [](const Core& c) { return c.fitted; });
    cls.def_property_readonly("n_features_in", [](const Core& c) { return c.n_features_in; });
}

template <class Core, class PyClass>
void def_model_size(PyClass& cls) {
    cls.def("model_size_bytes", [](const Core& c) { return model_size_bytes(c); });
}

// to_bytes, and the static from_bytes with `read` as its body. from_bytes takes exactly one
// bytes object, by position only (no argument name is registered).
template <class Core, class PyClass>
void def_byte_format(PyClass& cls, Core (*read)(const char*, size_t)) {
    cls.def("to_bytes", [](const Core& c) {
        const std::string bytes = to_bytes(c);
        return py::bytes(bytes.data(), bytes.size());
    });
    cls.def_static("from_bytes", [read](const py::bytes& data) {
        const std::string_view view = data;
        return read(view.data(), view.size());
    });
}

}  // namespace vantrel::bindings
