#include "binned_matrix.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/learner/radix_order.h"
#include "core/random.h"
#include "core/threads/grains.h"

namespace vantrel {

namespace {

double from_order_key(uint64_t key) {
    const uint64_t bits = (key >> 63) ? key & ~(uint64_t(1) << 63) : ~key;
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// Sorts the values that are not zeros ascending and returns how many were zeros, which it
// removes: an LSD radix sort of their order keys, a byte a pass (a pass where every key has
// the same byte is skipped). The same array as a comparison sort, several times faster on a
// feature's sample of 100,000 values. The values' own storage holds the keys of every other
// pass, so that the sort takes one more buffer: other (resized to the values' count).
int64_t sort_sample(std::vector<double>& values, std::vector<uint64_t>& other) {
    const auto nonzero_end =
        std::remove_if(values.begin(), values.end(), [](double x) { return x == 0.0; });
    const int64_t zeros = values.end() - nonzero_end;
    values.erase(nonzero_end, values.end());
    const std::size_t m = values.size();
    // Keys in the values' storage, read and written as bytes.
    char* const own = reinterpret_cast<char*>(values.data());
    auto load = [own](std::size_t i) {
        uint64_t key;
        std::memcpy(&key, own + i * sizeof key, sizeof key);
        return key;
    };
    auto store = [own](std::size_t i, uint64_t key) {
        std::memcpy(own + i * sizeof key, &key, sizeof key);
    };
    for (std::size_t i = 0; i < m; ++i) store(i, order_key(values[i]));
    // The bits in which some keys differ, so that a pass with one byte for all is skipped
    // without counting its digits (a count of equal digits is a chain of adds to one place).
    uint64_t differ = 0;
    for (std::size_t i = 0; i < m; ++i) differ |= load(i) ^ load(0);
    other.resize(m);
    bool in_other = false;  // where the keys of the last pass are
    for (int32_t shift = 0; shift < 64; shift += 8) {
        if (((differ >> shift) & 255) == 0) continue;
        auto digit = [shift](uint64_t key) { return (key >> shift) & 255; };
        std::array<std::size_t, 257> start{};
        for (std::size_t i = 0; i < m; ++i) {
            ++start[digit(in_other ? other[i] : load(i)) + 1];
        }
        for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
        for (std::size_t i = 0; i < m; ++i) {
            if (in_other) {
                store(start[digit(other[i])]++, other[i]);
            } else {
                const uint64_t key = load(i);
                other[start[digit(key)]++] = key;
            }
        }
        in_other = !in_other;
    }
    for (std::size_t i = 0; i < m; ++i) values[i] = from_order_key(in_other ? other[i] : load(i));
    return zeros;
}

}  // namespace

bool in_bin_sample(int64_t index, int64_t n, uint32_t seed) {
    if (n <= kBinSampleRows) return true;
    // Below a share kBinSampleRows / n of the hash range.
    const uint64_t limit = static_cast<uint64_t>(
        (static_cast<unsigned __int128>(kBinSampleRows) << 64) / static_cast<uint64_t>(n));
    return mix64(mix64(seed) ^ static_cast<uint64_t>(index)) < limit;
}

BinSample bin_sample_apart(const double* X, int32_t n, int32_t d, int64_t first,
                           int64_t n_total, uint32_t seed, ThreadPool& pool) {
    // The sampled rows first, so that each feature's values are stored without regrowing.
    std::vector<int32_t> picked;
    for (int32_t r = 0; r < n; ++r) {
        if (in_bin_sample(first + r, n_total, seed)) picked.push_back(r);
    }
    BinSample sample{std::vector<std::vector<double>>(d), std::vector<int64_t>(d, 0)};
    for (std::vector<double>& s : sample.values) s.reserve(picked.size());
    // A task a run of features, over every sampled row, each feature's values in row order.
    const int32_t tasks = std::min(pool.size(), d);
    pool.run(tasks, [&](int32_t t) {
        const int32_t lo = int32_t(int64_t(d) * t / tasks);
        const int32_t hi = int32_t(int64_t(d) * (t + 1) / tasks);
        for (const int32_t r : picked) {
            const double* x = X + std::ptrdiff_t(r) * d;
            for (int32_t j = lo; j < hi; ++j) {
                if (x[j] == 0.0) {
                    ++sample.zeros[j];
                } else if (std::isfinite(x[j])) {
                    sample.values[j].push_back(x[j]);
                }
            }
        }
    });
    return sample;
}

std::vector<std::vector<double>> bin_sample(const double* X, int32_t n, int32_t d, int64_t first,
                                            int64_t n_total, uint32_t seed) {
    ThreadPool one(1);
    BinSample sample = bin_sample_apart(X, n, d, first, n_total, seed, one);
    for (int32_t j = 0; j < d; ++j) {
        sample.values[j].resize(sample.values[j].size() + std::size_t(sample.zeros[j]), 0.0);
    }
    return std::move(sample.values);
}

std::vector<FeatureBins> bins_from_samples(std::vector<std::vector<double>> samples,
                                           int32_t max_bins, ThreadPool& pool) {
    const std::size_t d = samples.size();
    return bins_from_samples(BinSample{std::move(samples), std::vector<int64_t>(d, 0)}, max_bins,
                             pool);
}

std::vector<FeatureBins> bins_from_samples(BinSample sample, int32_t max_bins, ThreadPool& pool) {
    // A code is a byte, and the missing code follows the last bin.
    if (max_bins < 1 || max_bins > 255) throw std::invalid_argument("max_bins must be in 1..255");
    std::vector<std::vector<double>>& samples = sample.values;
    const int32_t d = static_cast<int32_t>(samples.size());
    std::vector<FeatureBins> bins(d);
    // A task's buffer (the sort's keys, then the runs' starts) comes from the calling thread,
    // large enough for every feature it takes: a buffer allocated inside a task would stay
    // resident in the worker's malloc arena.
    const int32_t tasks = std::min(pool.size(), d);
    std::size_t largest = 0;
    for (const std::vector<double>& s : samples) largest = std::max(largest, s.size());
    std::vector<std::vector<uint64_t>> scratch(tasks);
    // (One more start than values: the run of the zeros left out.)
    for (std::vector<uint64_t>& s : scratch) s.reserve(largest + 2);
    pool.run(tasks, [&](int32_t t) {
        for (int32_t j = t; j < d; j += tasks) {
            // Zeros all +0.0 and sorted, so that the bins do not depend on the order of the
            // sample; those counted apart join those the sort counts out.
            const int64_t zeros = sample.zeros[j] + sort_sample(samples[j], scratch[t]);
            bins[j] = bins_from_sorted(samples[j], max_bins, scratch[t], zeros);
            std::vector<double>().swap(samples[j]);
        }
    });
    return bins;
}

BinnedMatrix::BinnedMatrix(const double* X, int32_t n, int32_t d, int32_t max_bins,
                           uint32_t seed, ThreadPool& pool)
    : BinnedMatrix(X, n, d,
                   bins_from_samples(bin_sample_apart(X, n, d, 0, n, seed, pool), max_bins,
                                     pool),
                   pool) {}

BinnedMatrix::BinnedMatrix(const double* X, int32_t n, int32_t d, std::vector<FeatureBins> bins,
                           ThreadPool& pool)
    : n_(n), d_(d), bins_(std::move(bins)), offsets_(d + 1, 0) {
    codes_.resize(std::size_t(n) * d);
    for (int32_t j = 0; j < d; ++j) offsets_[j + 1] = offsets_[j] + bins_[j].count() + 1;
    // A zero's code found once: most values of mostly-zero columns.
    std::vector<uint8_t> zero_code(d);
    for (int32_t j = 0; j < d; ++j) zero_code[j] = static_cast<uint8_t>(bins_[j].bin_of(0.0));

    parallel_for(pool, n, kSefrGrain, [&](int64_t b, int64_t e) {
        for (int64_t r = b; r < e; ++r) {
            const double* x = X + r * d;
            int32_t infinite = 0;
            bool nan = false;
            if (!row_finite(x, d)) {
                for (int32_t j = 0; j < d; ++j) {
                    nan = nan || std::isnan(x[j]);
                    infinite += std::isinf(x[j]) ? 1 : 0;
                }
            }
            for (int32_t j = 0; j < d; ++j) {
                const bool right_always =
                    nan || infinite > 1 || (infinite == 1 && std::isfinite(x[j]));
                codes_[std::size_t(j) * n + r] =
                    right_always  ? static_cast<uint8_t>(bins_[j].count())
                    : x[j] == 0.0 ? zero_code[j]
                                  : static_cast<uint8_t>(bins_[j].bin_of(x[j]));
            }
        }
    });
}

}  // namespace vantrel
