// Registration pieces shared by the two classes of _vantrel_core, so that both expose the same
// constructor signature and accessors.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/param_values.h"
#include "core/boost_params.h"
#include "core/estimators.h"
#include "io/model_format.h"

namespace vantrel::bindings {

namespace py = pybind11;

// The constructor: the hyper-parameters of the table by name, in its order, with its defaults.
template <class Core, class PyClass, std::size_t... I>
void def_constructor(PyClass& cls, std::index_sequence<I...>) {
    using Table = std::decay_t<decltype(kBoostParams)>;
    using Values = std::tuple<ParamValue<typename std::tuple_element_t<I, Table>::type>...>;
    const BoostParams defaults;
    cls.def(py::init([](typename std::tuple_element_t<I, Values>::python_type... values) {
                Core core;
                ((core.params.*std::get<I>(kBoostParams).member =
                      std::tuple_element_t<I, Values>::read(values)),
                 ...);
                return core;
            }),
            (py::arg(std::get<I>(kBoostParams).name) =
                 std::tuple_element_t<I, Values>::shown(defaults.*std::get<I>(kBoostParams).member))...);
}

template <class Core, class PyClass>
void def_constructor(PyClass& cls) {
    def_constructor<Core>(cls, std::make_index_sequence<std::tuple_size_v<decltype(kBoostParams)>>());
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
