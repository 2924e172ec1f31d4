// Hyper-parameters as Python passes them: each as its own type, a split mode by its name.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "core/split_mode.h"

namespace vantrel::bindings {

template <class T>
struct ParamValue {
    using python_type = T;
    static T read(T value) { return value; }
    static T shown(T value) { return value; }
};

template <>
struct ParamValue<SplitMode> {
    using python_type = std::string;
    // Throws std::invalid_argument for any other text.
    static SplitMode read(const std::string& name) { return parse_split_mode(name); }
    static std::string shown(SplitMode mode) { return split_mode_name(static_cast<int32_t>(mode)); }
};

// The hyper-parameter of type T held by a Python object (cast errors as pybind11 raises them).
template <class T>
T from_python(const pybind11::handle& value) {
    return ParamValue<T>::read(value.cast<typename ParamValue<T>::python_type>());
}

}  // namespace vantrel::bindings
