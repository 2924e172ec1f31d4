// The entries of each training row that are not zeros, with their values and codes, kept when
// most entries are zeros (one-hot and other sparse columns), so that projections and
// histograms read a short run per row instead of the row of X and every column of codes. A
// projection skips the terms fma(0, c, s), which leave s unchanged up to the sign of a zero
// sum, which no comparison with a threshold sees; a histogram adds only the listed entries and
// gives each feature's zero bin the rest of the node's sums, which are integers, so exact.
#pragma once

#include <cstdint>
#include <vector>

#include "binned_matrix.h"
#include "core/threads/thread_pool.h"
#include "hist_sefr.h"
#include "histogram.h"
#include "quantised_stats.h"

namespace vantrel {

struct SparseRows {
    // Row r's entries are [start[r], start[r + 1]), in ascending feature order: the features
    // whose value is not zero (not a number and infinities included) or whose code is not the
    // feature's zero code. No entries at all when the matrix was too dense to be worth it.
    std::vector<int64_t> start;
    // Per entry: its bin in a histogram (bins.offset(feature) + code) times two, plus one when
    // its value is stored (see slot_bin, slot_stored).
    std::vector<int32_t> slot;
    // The values of a bin whose listed entries all hold the same one (by its bits, as one-hot
    // columns do) are value[bin]; the others are stored after them in entry order, row r's
    // from value_start[r], one spare at the end so that a row's next stored value can always
    // be read.
    std::vector<double> value;
    std::vector<int64_t> value_start;
    std::vector<int32_t> bin_feature;  // per histogram bin: its feature
    // Per histogram bin: the smallest and largest of its entries' values that are numbers
    // (lo > hi when there is none).
    std::vector<double> bin_lo;
    std::vector<double> bin_hi;
    std::vector<uint8_t> zero_code;    // per feature: the bin of 0.0
    int64_t listed = 0;  // the entries that are listed, or would be had the lists been kept

    bool empty() const { return start.empty(); }
};

inline int32_t slot_bin(int32_t slot) { return slot >> 1; }
inline int32_t slot_stored(int32_t slot) { return slot & 1; }

// The value of the entry of this slot, its row's next stored value at v, and v moved past it
// when it was that one.
inline double listed_value(const double* value, int32_t slot, int64_t& v) {
    const int32_t stored = slot_stored(slot);
    const double x = value[stored ? v : slot_bin(slot)];
    v += stored;
    return x;
}

// At most this share of the entries listed keeps the lists.
constexpr double kSparseShare = 0.25;

// Whether listed entries of n rows of d features are few enough to keep the lists.
inline bool mostly_zeros(int64_t listed, int64_t n, int32_t d) {
    return !(double(listed) > kSparseShare * double(n) * double(d));
}

// The lists of the row-major X (n rows, d features) binned as bins.
SparseRows sparse_rows(const double* X, int32_t n, int32_t d, const BinnedMatrix& bins,
                       ThreadPool& pool);

// proj[i] = coef . X[rows[i]] over the row's listed entries in ascending order with fused
// multiply-adds from 0.0: the prediction's dot product but for the sign of a zero. Returns the
// finite range of the projections.
ValueRange project_sparse(const SparseRows& sparse, const int32_t* rows, int32_t n,
                          const double* coef, double* proj, ThreadPool& pool);

// build_histogram's histogram of the n rows, from their listed entries.
void build_sparse_histogram(const BinnedMatrix& bins, const SparseRows& sparse,
                            const QuantisedStats& q, const int32_t* rows, int32_t n,
                            BinSums* hist, std::vector<BinSums>& scratch, ThreadPool& pool);

}  // namespace vantrel
