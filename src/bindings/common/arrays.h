// Coercion and checks of array arguments: element type, number of dimensions, C-contiguous
// layout, 32-bit counts, and the optional validation set of fit.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

namespace vantrel::bindings {

namespace py = pybind11;

// Array arguments as they arrive: converted by numpy with casting forced, any layout.
using F64Array = py::array_t<double, py::array::forcecast>;
using I64Array = py::array_t<int64_t, py::array::forcecast>;

// Checks the number of dimensions ("<name> must be a 2-D array" / "... 1-D array"), then
// returns a C-contiguous base-class array: the argument itself when it already is one.
F64Array coerce_2d_f64(const F64Array& array, const char* name);
F64Array coerce_1d_f64(const F64Array& array, const char* name);
I64Array coerce_1d_i64(const I64Array& array, const char* name);

// numpy's conversion of any object (not None); numpy's own error propagates.
F64Array to_f64_array(const py::object& object);
I64Array to_i64_array(const py::object& object);

// Row or column count held in 32 bits. Counts of 2^32 or more would wrap to a small count
// and silently use part of the data, so they are refused.
int32_t row_count(const py::array& array, const char* name);
int32_t column_count(const py::array& array, const char* name);

// The optional validation data of one fit call.
struct ValidationSet {
    F64Array X_val;
    I64Array y_val_idx;
    F64Array y_val;
    const double* X_data = nullptr;
    int32_t n_rows = 0;
    const int32_t* y_idx_data = nullptr;  // a private copy of the labels, never the caller's
    const double* y_data = nullptr;
    int32_t early_stopping_rounds = 0;
};

// Checks early_stopping_rounds against X_val and coerces a given X_val with n_features columns.
void prepare_validation(const py::object& X_val, int32_t n_features, int32_t early_stopping_rounds,
                        ValidationSet& record);

// Coerces the 1-D targets of a present X_val; `name` is "y_val" or "y_val_idx".
F64Array validation_targets_f64(const py::object& targets, const ValidationSet& record,
                                const char* name);
I64Array validation_targets_i64(const py::object& targets, const ValidationSet& record,
                                const char* name);

// Sample weights: a copy of a given 1-D sample_weight of length n, or none (every weight 1.0).
std::vector<double> read_weights(const py::object& sample_weight, int32_t n);

}  // namespace vantrel::bindings
