// Probability transforms shared by classification training and prediction, so that both use
// the very same operations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "elementary.h"

namespace vantrel {

// Clip into 1e-10 .. 0.9999999999; a value that is not a number becomes 0.9999999999.
inline double clip_probability(double v) {
    v = v < 0.9999999999 ? v : 0.9999999999;
    return v > 1e-10 ? v : 1e-10;
}

inline double sigmoid(double z) { return 1.0 / (1.0 + portable_exp(-z)); }

// p[i] = clip(sigmoid(z[i])) for n rows, vectorised across the rows; p may be z.
void clipped_sigmoid_rows(const double* z, std::size_t n, double* p);

// For each of n rows of K scores: q[k] = clip(exp(z[k] - max z) / sum), not renormalised after
// clipping; the exponentials of all the rows vectorised together, each row's sum in order.
void clipped_softmax_rows(const double* z, std::size_t n, int32_t k_count, double* q);

}  // namespace vantrel
