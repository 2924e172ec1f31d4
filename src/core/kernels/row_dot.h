// The dot product of rows with a hyperplane's coefficients, as training and prediction both
// compute it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace vantrel {

// coef . row accumulated with fused multiply-adds over all features in index order, from 0.0.
// Inline, so that it takes the instruction set of the loop that calls it.
inline double row_dot(const double* row, const double* coef, int32_t n_features) {
    double s = 0.0;
    for (int32_t j = 0; j < n_features; ++j) s = std::fma(row[j], coef[j], s);
    return s;
}

// Rows ahead of the one being read whose values a pass over a node's rows requests: below the
// root a node's rows are scattered over X, and the reads would wait on each row in turn.
constexpr int32_t kRowsAhead = 16;

// Requests every cache line of row r of the row-major X of d features, its last value included.
inline void prefetch_row(const double* X, int32_t d, int32_t r) {
    if (d <= 0) return;
    const double* row = X + std::ptrdiff_t(r) * d;
    for (int32_t j = 0; j < d; j += 8) __builtin_prefetch(row + j);
    __builtin_prefetch(row + (d - 1));
}

// proj[i] = row_dot(X[rows[i]], coef, d) for the n listed rows of the row-major X of d
// features; rows are taken four at a time so that their sums run side by side.
void project_rows(const double* X, int32_t d, const int32_t* rows, int32_t n, const double* coef,
                  double* proj);

}  // namespace vantrel
