// The rows of one boosting iteration.
#pragma once

#include <cstdint>
#include <vector>

#include "core/random.h"

namespace vantrel {

// All rows in order when subsample >= 1 (or not a number), otherwise the first k of a shuffled
// 0..n-1, k = trunc(n * subsample) raised to at least 1.
std::vector<int32_t> iteration_rows(int32_t n, double subsample, Mt19937& rng);

// Sample size for subsample < 1; products that are not a number or below the 32-bit range
// count as 0 and so give 1.
int32_t row_sample_size(int32_t n, double subsample);

}  // namespace vantrel
