// SEFR's coefficient rule, shared by the exact and the histogram split searches.
#pragma once

#include <cmath>
#include <limits>

namespace vantrel {

// The weight of a feature from its class means of the scaled values.
inline double sefr_weight(double mean1, double mean0) {
    return (mean1 - mean0) / ((mean0 + mean1) + 1e-7);
}

// A coefficient that is not finite becomes 0; others are clamped to -1e4..1e4.
inline double clamp_coefficient(double c) {
    if (!(std::fabs(c) <= std::numeric_limits<double>::max())) return 0.0;
    c = c < 10000 ? c : 10000;
    return c > -10000 ? c : -10000;
}

}  // namespace vantrel
