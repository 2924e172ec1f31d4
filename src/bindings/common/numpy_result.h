// Results handed to Python: a new numpy array that owns a copy of the values.
#pragma once

#include <pybind11/numpy.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace vantrel::bindings {

// A new C-contiguous numpy array holding `values` with the given shape.
template <class T>
pybind11::array_t<T> to_numpy(const std::vector<T>& values,
                              std::vector<pybind11::ssize_t> shape) {
    pybind11::array_t<T> out(std::move(shape));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

}  // namespace vantrel::bindings
