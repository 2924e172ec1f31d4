// The bins of one feature for the histogram learner: upper edges that decide a value's bin,
// and a representative value per bin that stands for the bin's rows in the SEFR class sums.
#pragma once

#include <cstdint>
#include <vector>

namespace vantrel {

struct FeatureBins {
    // upper[b] is the largest value of bin b; the last bin is unbounded above (and the first
    // below), so infinite values fall in the end bins. One fewer edge than bins.
    std::vector<double> upper;
    // The mean of bin b's sampled values; strictly increasing.
    std::vector<double> value;

    int32_t count() const { return static_cast<int32_t>(value.size()); }

    // The bin of a value that is not a number: the number of edges below x.
    int32_t bin_of(double x) const;
};

// Bins from the sorted finite values of a sample and `zeros` more values +0.0 left out of it
// (at least one bin: a feature with no finite sampled value has the single bin 0.0). Up to
// max_bins distinct values get a bin each, the edges halfway between neighbours; more are
// grouped into max_bins bins of similar counts, a value never split between two. starts is
// working memory (its capacity is kept: two more than the values' count makes no allocation).
FeatureBins bins_from_sorted(const std::vector<double>& sorted, int32_t max_bins,
                             std::vector<uint64_t>& starts, int64_t zeros = 0);

}  // namespace vantrel
