// Probability transforms shared by classification training and prediction. Inline so that
// both use the very same operations.
#pragma once

#include <cmath>
#include <cstdint>

namespace vantrel {

// Clip into 1e-10 .. 0.9999999999; a value that is not a number becomes 0.9999999999.
inline double clip_probability(double v) {
    v = v < 0.9999999999 ? v : 0.9999999999;
    return v > 1e-10 ? v : 1e-10;
}

inline double sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }

// q[k] = clip(exp(z[k] - max z) / sum), not renormalised after clipping.
inline void clipped_softmax(const double* z, int32_t k_count, double* q) {
    if (k_count <= 0) return;
    double max_z = z[0];
    for (int32_t k = 1; k < k_count; ++k) {
        if (z[k] > max_z) max_z = z[k];
    }
    double sum = 0.0;
    for (int32_t k = 0; k < k_count; ++k) {
        q[k] = std::exp(z[k] - max_z);
        sum += q[k];
    }
    for (int32_t k = 0; k < k_count; ++k) q[k] = clip_probability(q[k] / sum);
}

}  // namespace vantrel
