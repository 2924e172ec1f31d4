#include "leaf_scores.h"

#include <cmath>
#include <cstddef>

#include "vector_kernel.h"

namespace vantrel {

// A kernel of its own: where the CPU has it, the fma is the instruction instead of a call.
VANTREL_VECTOR_KERNEL
void add_leaf_value(double factor, double value, const int32_t* rows, int64_t begin, int64_t end,
                    double* scores, int32_t stride) {
    for (int64_t i = begin; i < end; ++i) {
        double& s = scores[std::ptrdiff_t(rows[i]) * stride];
        s = std::fma(factor, value, s);
    }
}

}  // namespace vantrel
