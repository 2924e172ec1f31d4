// Results handed to Python as new numpy arrays.
#pragma once

#include <pybind11/numpy.h>

#include <algorithm>
#include <memory>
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

// A numpy array that takes over `values` without a copy.
template <class T>
pybind11::array_t<T> to_numpy(std::unique_ptr<T[]> values, std::vector<pybind11::ssize_t> shape) {
    pybind11::capsule owner(values.get(), [](void* p) { delete[] static_cast<T*>(p); });
    T* data = values.release();
    return pybind11::array_t<T>(std::move(shape), data, owner);
}

}  // namespace vantrel::bindings
