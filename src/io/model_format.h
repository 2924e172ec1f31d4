// The byte format of both estimators: a magic, a fixed header with the hyper-parameters
// (without reg_lambda), the fitted flag and the counts, then the model block with every tree.
#pragma once

#include <cstddef>
#include <string>

#include "core/estimators.h"

namespace vantrel {

std::string to_bytes(const VantrelRegressorCore& est);
std::string to_bytes(const VantrelClassifierCore& est);

// Build a fresh estimator from bytes written by to_bytes; trailing bytes are ignored.
// Malformed input throws std::runtime_error "Vantrel deserialize: ..." (or std::length_error
// for a negative count) and never yields a model that prediction could not evaluate safely.
// reg_lambda reads back as 0.0, validation_loss as empty and best_iteration as 0.
VantrelRegressorCore regressor_from_bytes(const char* data, size_t size);
VantrelClassifierCore classifier_from_bytes(const char* data, size_t size);

}  // namespace vantrel
