/*
 * Runs the inline scalar exponential over an array in a loop marked for wide vectors.
 */
#include "elementary.h"

#include "vector_kernel.h"

namespace vantrel {

VANTREL_VECTOR_KERNEL void portable_exp_rows(const double* x, std::size_t n, double* y) {
    for (std::size_t i = 0; i < n; ++i) y[i] = portable_exp(x[i]);
}

}  // namespace vantrel
