#include "row_sample.h"

#include <numeric>

namespace vantrel {

int32_t row_sample_size(int32_t n, double subsample) {
    const double product = static_cast<double>(n) * subsample;
    // subsample < 1 keeps the product below n; only products below 1 (not-a-number and
    // negative ones included) need care, and they all give one row.
    if (!(product >= 1.0)) return 1;
    return static_cast<int32_t>(product);
}

std::vector<int32_t> iteration_rows(int32_t n, double subsample, Mt19937& rng) {
    if (subsample < 1.0) {
        if (n == 0) return {};
        return draw_subset(n, row_sample_size(n, subsample), rng);
    }
    std::vector<int32_t> rows(n);
    std::iota(rows.begin(), rows.end(), 0);
    return rows;
}

}  // namespace vantrel
