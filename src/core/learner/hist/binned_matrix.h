// The training matrix as bytes: each feature's values replaced by their bin, once per fit. Bins
// come from the quantiles of a sample whose rows are picked by a hash of their global index and
// the seed, so that any split of the rows into blocks or workers finds the same bins.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/threads/thread_pool.h"
#include "feature_bins.h"

namespace vantrel {

// Whether every value of the row x of d values is finite, by their exponent bits: a test the
// compiler vectorises, where one of std::isfinite a value stays a compare and a branch each.
inline bool row_finite(const double* x, int32_t d) {
    constexpr uint64_t kExponent = uint64_t(0x7ff) << 52;
    uint64_t special = 0;
    for (int32_t j = 0; j < d; ++j) {
        uint64_t bits;
        std::memcpy(&bits, x + j, sizeof bits);
        special |= uint64_t((bits & kExponent) == kExponent);
    }
    return special == 0;
}

// Rows sampled for the bin edges: all of them up to this many.
constexpr int64_t kBinSampleRows = 100000;

// Whether the row of this global index, of n rows in all, is in the sample of the seed.
bool in_bin_sample(int64_t index, int64_t n, uint32_t seed);

// The finite values of feature j (of d) at the sampled rows r of the row-major X, whose
// global indices are first + r among n_total rows: what the bins of a feature are learnt from.
std::vector<std::vector<double>> bin_sample(const double* X, int32_t n, int32_t d, int64_t first,
                                            int64_t n_total, uint32_t seed);

// bin_sample's values with each feature's zeros counted apart (most of a mostly-zero column).
struct BinSample {
    std::vector<std::vector<double>> values;  // by feature, in any order, zeros left out
    std::vector<int64_t> zeros;               // by feature
};
BinSample bin_sample_apart(const double* X, int32_t n, int32_t d, int64_t first,
                           int64_t n_total, uint32_t seed, ThreadPool& pool);

// Each feature's bins from its sampled values, gathered in any order (at most max_bins,
// 1 to 255, a feature).
std::vector<FeatureBins> bins_from_samples(std::vector<std::vector<double>> samples,
                                           int32_t max_bins, ThreadPool& pool);
std::vector<FeatureBins> bins_from_samples(BinSample sample, int32_t max_bins, ThreadPool& pool);

class BinnedMatrix {
public:
    // X is row-major with n rows and d features; at most max_bins (1 to 255) bins a feature.
    BinnedMatrix(const double* X, int32_t n, int32_t d, int32_t max_bins, uint32_t seed,
                 ThreadPool& pool);
    // The n rows of X coded by bins learnt elsewhere (one per feature); n may be 0.
    BinnedMatrix(const double* X, int32_t n, int32_t d, std::vector<FeatureBins> bins,
                 ThreadPool& pool);

    int32_t features() const { return d_; }
    const FeatureBins& bins(int32_t j) const { return bins_[j]; }

    // Feature j's codes, one per row: a feature's column is contiguous, so that a histogram is
    // built feature by feature with that feature's bins in the first-level cache. The code is
    // the bin, or bins(j).count() (the missing bin)
    // where every hyperplane sends the row right whatever its coefficients on j: when the row
    // has a value that is not a number, or has an infinite value in another feature (0 times
    // infinity is not a number). A single infinite value keeps its end bin in its own feature.
    const uint8_t* column(int32_t j) const { return codes_.data() + std::size_t(j) * n_; }
    uint8_t code(int32_t r, int32_t j) const { return column(j)[r]; }

    // Feature j's bins, its missing bin last, start at offset(j) in a histogram of
    // total_bins() entries.
    int32_t offset(int32_t j) const { return offsets_[j]; }
    int32_t total_bins() const { return offsets_[d_]; }

private:
    int32_t n_;
    int32_t d_;
    std::vector<FeatureBins> bins_;
    std::vector<int32_t> offsets_;
    std::vector<uint8_t> codes_;
};

}  // namespace vantrel
