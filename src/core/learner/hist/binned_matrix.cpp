#include "binned_matrix.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace vantrel {

namespace {

uint64_t mix64(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

constexpr int64_t kRowGrain = 8192;

// The sampled finite values of feature j in ascending order, zeros all +0.0 so that the bins
// do not depend on the order the sample was read in.
std::vector<double> sorted_sample(const double* X, int32_t d, const std::vector<int32_t>& sample,
                                  int32_t j) {
    std::vector<double> values;
    values.reserve(sample.size());
    for (const int32_t r : sample) {
        const double x = X[std::ptrdiff_t(r) * d + j];
        if (std::isfinite(x)) values.push_back(x + 0.0);
    }
    std::sort(values.begin(), values.end());
    return values;
}

}  // namespace

bool in_bin_sample(int64_t index, int64_t n, uint32_t seed) {
    if (n <= kBinSampleRows) return true;
    // Below a share kBinSampleRows / n of the hash range.
    const uint64_t limit = static_cast<uint64_t>(
        (static_cast<unsigned __int128>(kBinSampleRows) << 64) / static_cast<uint64_t>(n));
    return mix64(mix64(seed) ^ static_cast<uint64_t>(index)) < limit;
}

BinnedMatrix::BinnedMatrix(const double* X, int32_t n, int32_t d, int32_t max_bins,
                           uint32_t seed, ThreadPool& pool)
    : n_(n), d_(d), bins_(d), offsets_(d + 1, 0) {
    // A code is a byte, and the missing code follows the last bin.
    if (max_bins < 1 || max_bins > 255) throw std::invalid_argument("max_bins must be in 1..255");
    codes_.resize(std::size_t(n) * d);
    std::vector<int32_t> sample;
    for (int32_t r = 0; r < n; ++r) {
        if (in_bin_sample(r, n, seed)) sample.push_back(r);
    }
    pool.run(d, [&](int32_t j) { bins_[j] = bins_from_sorted(sorted_sample(X, d, sample, j), max_bins); });
    for (int32_t j = 0; j < d; ++j) offsets_[j + 1] = offsets_[j] + bins_[j].count() + 1;

    parallel_for(pool, n, kRowGrain, [&](int64_t b, int64_t e) {
        for (int64_t r = b; r < e; ++r) {
            const double* x = X + r * d;
            int32_t infinite = 0;
            bool nan = false;
            for (int32_t j = 0; j < d; ++j) {
                nan = nan || std::isnan(x[j]);
                infinite += std::isinf(x[j]) ? 1 : 0;
            }
            for (int32_t j = 0; j < d; ++j) {
                const bool right_always =
                    nan || infinite > 1 || (infinite == 1 && std::isfinite(x[j]));
                codes_[std::size_t(j) * n + r] = static_cast<uint8_t>(
                    right_always ? bins_[j].count() : bins_[j].bin_of(x[j]));
            }
        }
    });
}

}  // namespace vantrel
