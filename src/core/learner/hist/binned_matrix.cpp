#include "binned_matrix.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>

namespace vantrel {

namespace {

uint64_t mix64(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

constexpr int64_t kRowGrain = 8192;

}  // namespace

bool in_bin_sample(int64_t index, int64_t n, uint32_t seed) {
    if (n <= kBinSampleRows) return true;
    // Below a share kBinSampleRows / n of the hash range.
    const uint64_t limit = static_cast<uint64_t>(
        (static_cast<unsigned __int128>(kBinSampleRows) << 64) / static_cast<uint64_t>(n));
    return mix64(mix64(seed) ^ static_cast<uint64_t>(index)) < limit;
}

std::vector<std::vector<double>> bin_sample(const double* X, int32_t n, int32_t d, int64_t first,
                                            int64_t n_total, uint32_t seed) {
    std::vector<std::vector<double>> samples(d);
    for (int32_t r = 0; r < n; ++r) {
        if (!in_bin_sample(first + r, n_total, seed)) continue;
        const double* x = X + std::ptrdiff_t(r) * d;
        for (int32_t j = 0; j < d; ++j) {
            if (std::isfinite(x[j])) samples[j].push_back(x[j]);
        }
    }
    return samples;
}

std::vector<FeatureBins> bins_from_samples(std::vector<std::vector<double>> samples,
                                           int32_t max_bins, ThreadPool& pool) {
    // A code is a byte, and the missing code follows the last bin.
    if (max_bins < 1 || max_bins > 255) throw std::invalid_argument("max_bins must be in 1..255");
    const int32_t d = static_cast<int32_t>(samples.size());
    std::vector<FeatureBins> bins(d);
    pool.run(d, [&](int32_t j) {
        // Zeros all +0.0 and sorted, so that the bins do not depend on the order of the sample.
        std::vector<double>& values = samples[j];
        for (double& x : values) x += 0.0;
        std::sort(values.begin(), values.end());
        bins[j] = bins_from_sorted(values, max_bins);
    });
    return bins;
}

BinnedMatrix::BinnedMatrix(const double* X, int32_t n, int32_t d, int32_t max_bins,
                           uint32_t seed, ThreadPool& pool)
    : BinnedMatrix(X, n, d, bins_from_samples(bin_sample(X, n, d, 0, n, seed), max_bins, pool),
                   pool) {}

BinnedMatrix::BinnedMatrix(const double* X, int32_t n, int32_t d, std::vector<FeatureBins> bins,
                           ThreadPool& pool)
    : n_(n), d_(d), bins_(std::move(bins)), offsets_(d + 1, 0) {
    codes_.resize(std::size_t(n) * d);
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
