/*
 * Projects the listed rows onto a coefficient vector in blocks of four, then the remainder singly.
 * Each row keeps its own sum in feature order, so its result does not depend on which loop handled
 * it.
 */
#include "row_dot.h"

#include <cstddef>

#include "vector_kernel.h"

namespace vantrel {

VANTREL_VECTOR_KERNEL
void project_rows(const double* X, int32_t d, const int32_t* rows, int32_t n, const double* coef,
                  double* proj) {
    // Four rows at a time: four independent chains of fused multiply-adds.
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        // Requests just the four positions 16 to 19 ahead, so no position is requested twice; a <
        // n keeps the read of rows[a] inside the list.
        for (int32_t a = i + kRowsAhead; a < i + kRowsAhead + 4 && a < n; ++a) {
            prefetch_row(X, d, rows[a]);
        }
        const double* r0 = X + std::ptrdiff_t(rows[i]) * d;
        const double* r1 = X + std::ptrdiff_t(rows[i + 1]) * d;
        const double* r2 = X + std::ptrdiff_t(rows[i + 2]) * d;
        const double* r3 = X + std::ptrdiff_t(rows[i + 3]) * d;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (int32_t j = 0; j < d; ++j) {
            s0 = std::fma(r0[j], coef[j], s0);
            s1 = std::fma(r1[j], coef[j], s1);
            s2 = std::fma(r2[j], coef[j], s2);
            s3 = std::fma(r3[j], coef[j], s3);
        }
        proj[i] = s0;
        proj[i + 1] = s1;
        proj[i + 2] = s2;
        proj[i + 3] = s3;
    }
    for (; i < n; ++i) proj[i] = row_dot(X + std::ptrdiff_t(rows[i]) * d, coef, d);
}

}  // namespace vantrel
