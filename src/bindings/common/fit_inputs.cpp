/*
 * Builds the input bundles for the two kinds of fit, stopping at the first check that throws.
 * Training arrays are coerced and matched by row count, then weights, counts and the optional
 * validation set are handled; the order decides which error a caller with several mistakes sees.
 * The pointers in train and validation refer to buffers held by other members of the same bundle,
 * so it must outlive the training call.
 */
#include "fit_inputs.h"

#include <stdexcept>

#include "core/boosting/classifier_fit.h"

namespace vantrel::bindings {

RegressorFitInputs regressor_fit_inputs(const F64Array& X_in, const F64Array& y_in,
                                        const py::object& sample_weight, const py::object& X_val,
                                        const py::object& y_val, int32_t early_stopping_rounds,
                                        const RegressorCounts& counts) {
    RegressorFitInputs in;
    in.X = coerce_2d_f64(X_in, "X");
    in.train = TrainingSet{in.X.data(), row_count(in.X, "X"), column_count(in.X, "X"), {}};
    in.y = coerce_1d_f64(y_in, "y");
    if (in.X.shape(0) != in.y.shape(0)) {
        throw std::invalid_argument("X and y must have the same number of rows");
    }
    // An empty callback, the default, tests false and is skipped. This call precedes the weight
    // check, whereas the classifier reads the weights first.
    if (counts) counts(in.train.d);
    in.train.weights = read_weights(sample_weight, in.train.n);
    prepare_validation(X_val, in.train.d, early_stopping_rounds, in.validation);
    if (in.validation.X_data != nullptr) {
        in.validation.y_val = validation_targets_f64(y_val, in.validation, "y_val");
        in.validation.y_data = in.validation.y_val.data();
    }
    return in;
}

ClassifierFitInputs classifier_fit_inputs(const F64Array& X_in, const I64Array& y_in,
                                          const py::object& sample_weight,
                                          const py::object& X_val, const py::object& y_val_idx,
                                          int32_t early_stopping_rounds,
                                          const ClassifierCounts& counts) {
    ClassifierFitInputs in;
    in.X = coerce_2d_f64(X_in, "X");
    in.train = TrainingSet{in.X.data(), row_count(in.X, "X"), column_count(in.X, "X"), {}};
    const I64Array y = coerce_1d_i64(y_in, "y_idx");
    if (in.X.shape(0) != y.shape(0)) {
        throw std::invalid_argument("X and y_idx must have the same number of rows");
    }
    // The conversions below can run caller code that changes the caller's array: only this
    // copy is checked and used.
    in.labels = training_labels(y.data(), in.train.n);
    in.train.weights = read_weights(sample_weight, in.train.n);
    // Classes are counted on the training labels alone; validation_labels then receives that
    // count.
    in.n_classes = class_count(in.labels.data(), in.train.n);
    if (counts) counts(in.train.d, in.n_classes);
    prepare_validation(X_val, in.train.d, early_stopping_rounds, in.validation);
    if (in.validation.X_data != nullptr) {
        in.validation.y_val_idx = validation_targets_i64(y_val_idx, in.validation, "y_val_idx");
        in.val_labels = validation_labels(in.validation.y_val_idx.data(), in.validation.n_rows,
                                          in.n_classes);
        // The pointer refers to the heap buffer of val_labels: moving the bundle keeps it valid,
        // but a copy would still point into the source's vector.
        in.validation.y_idx_data = in.val_labels.data();
    }
    return in;
}

}  // namespace vantrel::bindings
