// The dot product of rows with a hyperplane's coefficients, as training and prediction both
// compute it.
#pragma once

#include <cmath>
#include <cstdint>

namespace vantrel {

// coef . row accumulated with fused multiply-adds over all features in index order, from 0.0.
// Inline, so that it takes the instruction set of the loop that calls it.
inline double row_dot(const double* row, const double* coef, int32_t n_features) {
    double s = 0.0;
    for (int32_t j = 0; j < n_features; ++j) s = std::fma(row[j], coef[j], s);
    return s;
}

// proj[i] = row_dot(X[rows[i]], coef, d) for the n listed rows of the row-major X of d
// features; rows are taken four at a time so that their sums run side by side.
void project_rows(const double* X, int32_t d, const int32_t* rows, int32_t n, const double* coef,
                  double* proj);

}  // namespace vantrel
