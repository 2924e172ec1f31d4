// The rows a fit learns from and the rows it validates on.
#pragma once

#include <cstdint>
#include <vector>

namespace vantrel {

// Row-major training matrix of n rows and d features, with one weight per row.
struct TrainingSet {
    const double* X = nullptr;
    int32_t n = 0;
    int32_t d = 0;
    // Empty when every weight is 1.0.
    std::vector<double> weights;
};

// The validation matrix; in use only when m > 0.
struct ValidationRows {
    const double* X = nullptr;
    int32_t m = 0;
};

}  // namespace vantrel
