/*
 * Converts and checks Python array arguments before the core sees raw pointers; a failed check
 * throws std::invalid_argument, which pybind11 raises as ValueError. The coerce functions settle
 * rank and layout, so counts and data pointers are taken from their results. For validation data,
 * prepare_validation has to fill the record first, because the target functions compare their
 * length with record.X_val; the caller then stores the targets and their pointer.
 */
#include "arrays.h"

#include <stdexcept>
#include <string>

namespace vantrel::bindings {

namespace {

template <class T>
py::array_t<T, py::array::forcecast> coerce(const py::array_t<T, py::array::forcecast>& array,
                                            int ndim, const char* name) {
    // Rank is tested before layout, so an array with the wrong number of dimensions is refused
    // without being copied.
    if (array.ndim() != ndim) {
        throw std::invalid_argument(std::string(name) + (ndim == 2 ? " must be a 2-D array"
                                                                   : " must be a 1-D array"));
    }
    // The same array comes back when it already is a C-contiguous base-class array of T.
    auto contiguous = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(array);
    // ensure clears numpy's error and returns an empty handle on failure, so the failure has to be
    // raised here.
    if (!contiguous) throw std::invalid_argument("cannot create a pybind11::array_t from a nullptr");
    // The return type carries no c_style flag: contiguity is a promise of this function, which
    // callers rely on when they walk data().
    return contiguous;
}

int32_t count_32(py::ssize_t count, const char* name, const char* what) {
    if (count > py::ssize_t(UINT32_MAX)) {
        throw std::invalid_argument(std::string(name) + " has too many " + what +
                                    " (at most 4294967295 are supported)");
    }
    return static_cast<int32_t>(static_cast<uint32_t>(count));
}

template <class T>
py::array_t<T, py::array::forcecast> validation_targets(
    const py::object& targets, const ValidationSet& record, const char* name,
    py::array_t<T, py::array::forcecast> (*convert)(const py::object&)) {
    // None is refused before convert runs, so the message can name the absent argument.
    if (targets.is_none()) throw std::invalid_argument(std::string("X_val requires ") + name);
    auto array = coerce(convert(targets), 1, name);
    if (array.shape(0) != record.X_val.shape(0)) {
        throw std::invalid_argument(std::string("X_val and ") + name +
                                    " must have the same number of rows");
    }
    return array;
}

}  // namespace

F64Array coerce_2d_f64(const F64Array& array, const char* name) { return coerce(array, 2, name); }
F64Array coerce_1d_f64(const F64Array& array, const char* name) { return coerce(array, 1, name); }
I64Array coerce_1d_i64(const I64Array& array, const char* name) { return coerce(array, 1, name); }

// The array_t constructor runs numpy's conversion and rethrows numpy's error as it is.
F64Array to_f64_array(const py::object& object) { return F64Array(object); }
I64Array to_i64_array(const py::object& object) { return I64Array(object); }

int32_t row_count(const py::array& array, const char* name) {
    return count_32(array.shape(0), name, "rows");
}

int32_t column_count(const py::array& array, const char* name) {
    return count_32(array.shape(1), name, "columns");
}

void prepare_validation(const py::object& X_val, int32_t n_features, int32_t early_stopping_rounds,
                        ValidationSet& record) {
    if (early_stopping_rounds < 0) {
        throw std::invalid_argument("early_stopping_rounds must be non-negative");
    }
    record.early_stopping_rounds = early_stopping_rounds;
    if (X_val.is_none()) {
        // X_data stays null on this return, which is how the fit input builders recognise a fit
        // without validation; 10 rounds without X_val throws instead.
        if (early_stopping_rounds == 0) return;
        throw std::invalid_argument("early_stopping_rounds requires X_val and y_val");
    }
    record.X_val = coerce_2d_f64(to_f64_array(X_val), "X_val");
    if (column_count(record.X_val, "X_val") != n_features) {
        throw std::invalid_argument("X_val has incorrect number of features");
    }
    // X_data points into record.X_val, so the record has to keep that handle for as long as the
    // pointer is used.
    record.X_data = record.X_val.data();
    record.n_rows = row_count(record.X_val, "X_val");
}

F64Array validation_targets_f64(const py::object& targets, const ValidationSet& record,
                                const char* name) {
    return validation_targets<double>(targets, record, name, to_f64_array);
}

I64Array validation_targets_i64(const py::object& targets, const ValidationSet& record,
                                const char* name) {
    return validation_targets<int64_t>(targets, record, name, to_i64_array);
}

std::vector<double> read_weights(const py::object& sample_weight, int32_t n) {
    if (sample_weight.is_none()) return {};
    const F64Array given = coerce_1d_f64(to_f64_array(sample_weight), "sample_weight");
    if (given.shape(0) != py::ssize_t(n)) {
        throw std::invalid_argument("sample_weight length must match X rows");
    }
    // The pointer range is right only because given is contiguous: for the view [1, 9, 2, 9][::2]
    // it copies 1, 2 rather than 1, 9.
    return std::vector<double>(given.data(), given.data() + given.shape(0));
}

}  // namespace vantrel::bindings
