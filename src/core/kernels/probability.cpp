/*
 * Turns raw scores into clipped probabilities. The softmax makes three passes through its output
 * array: shifted scores, their exponentials in place, then division by each row's sum.
 */
#include "probability.h"

#include "vector_kernel.h"

namespace vantrel {

VANTREL_VECTOR_KERNEL void clipped_sigmoid_rows(const double* z, std::size_t n, double* p) {
    for (std::size_t i = 0; i < n; ++i) p[i] = clip_probability(sigmoid(z[i]));
}

void clipped_softmax_rows(const double* z, std::size_t n, int32_t k_count, double* q) {
    if (k_count <= 0) return;
    const std::size_t K = std::size_t(k_count);
    for (std::size_t i = 0; i < n; ++i) {
        const double* zi = z + i * K;
        double max_z = zi[0];
        for (std::size_t k = 1; k < K; ++k) {
            if (zi[k] > max_z) max_z = zi[k];
        }
        // A finite row's largest score becomes 0 and its exponential 1, so nothing overflows:
        // scores 1000 and 1000 give 0.5 each.
        for (std::size_t k = 0; k < K; ++k) q[i * K + k] = zi[k] - max_z;
    }
    portable_exp_rows(q, n * K, q);
    for (std::size_t i = 0; i < n; ++i) {
        double* qi = q + i * K;
        double sum = 0.0;
        for (std::size_t k = 0; k < K; ++k) sum += qi[k];
        for (std::size_t k = 0; k < K; ++k) qi[k] = clip_probability(qi[k] / sum);
    }
}

}  // namespace vantrel
