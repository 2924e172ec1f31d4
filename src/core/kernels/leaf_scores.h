// A leaf's value added to the scores of its rows, as the boosting loop and a shard both do when
// the partition already tells each row's leaf.
#pragma once

#include <cstdint>

namespace vantrel {

// scores[rows[i] * stride] += factor * value, one fma, for positions [begin, end).
void add_leaf_value(double factor, double value, const int32_t* rows, int64_t begin, int64_t end,
                    double* scores, int32_t stride);

}  // namespace vantrel
