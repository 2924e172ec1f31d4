// Sample weights as the per-row loops read them: an array, or none when every row weighs 1.0,
// so that an unweighted fit carries no array of ones. A loop is written once over the weights'
// type and built for both forms. Multiplying by 1.0 is exact and a fused multiply-add with 1.0
// is the once-rounded sum, so the unit form gives the bits an array of ones would.
#pragma once

#include <cstdint>
#include <vector>

namespace vantrel {

// Weights as a fit holds them, empty when every row weighs 1.0, as the loops take them.
inline const double* weights_or_null(const std::vector<double>& w) {
    return w.empty() ? nullptr : w.data();
}

struct UnitWeights {
    constexpr double operator[](int64_t) const { return 1.0; }
};

// loop(w), or loop(UnitWeights{}) when w is null: one branch a pass, none a row.
template <class Loop>
decltype(auto) with_weights(const double* w, Loop&& loop) {
    if (w == nullptr) return loop(UnitWeights{});
    return loop(w);
}

}  // namespace vantrel
