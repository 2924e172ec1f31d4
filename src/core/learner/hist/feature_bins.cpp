#include "feature_bins.h"

#include <algorithm>
#include <cstddef>

namespace vantrel {

int32_t FeatureBins::bin_of(double x) const {
    // A binary search without branches on the data (binning each value of X once a fit
    // mispredicted about half of its steps): the first of the remaining len edges is the
    // last below x found so far, or the first edge.
    const double* first = upper.data();
    std::size_t len = upper.size();
    if (len == 0) return 0;
    while (len > 1) {
        const std::size_t half = len / 2;
        // A mask, not a choice: compilers turn the choice back into a branch.
        first += half & (std::size_t(0) - std::size_t(first[half - 1] < x));
        len -= half;
    }
    return static_cast<int32_t>(first - upper.data()) + (*first < x ? 1 : 0);
}

namespace {

// An edge between the neighbours lo < hi that keeps lo in the lower bin and hi above it.
double edge_between(double lo, double hi) {
    const double mid = (lo + hi) * 0.5;
    return mid < hi ? mid : lo;
}

}  // namespace

FeatureBins bins_from_sorted(const std::vector<double>& sorted, int32_t max_bins,
                             std::vector<uint64_t>& starts, int64_t zeros) {
    FeatureBins bins;
    if (sorted.empty() && zeros == 0) {
        bins.value.push_back(0.0);
        return bins;
    }
    // The values in order are sorted's with the zeros at place z, before its positive values:
    // mostly-zero columns are binned without a pass over their zeros.
    const std::size_t z = std::size_t(std::upper_bound(sorted.begin(), sorted.end(), 0.0) -
                                      sorted.begin());
    const std::size_t extra = std::size_t(zeros);
    const std::size_t total = sorted.size() + extra;
    const auto at = [&](std::size_t i) {
        return i < z ? sorted[i] : i < z + extra ? 0.0 : sorted[i - extra];
    };
    // Runs of equal values: [starts[k], starts[k + 1]) holds the k-th distinct value.
    starts.clear();
    for (std::size_t i = 0; i < total; ++i) {
        if (i == 0 || at(i - 1) < at(i)) starts.push_back(i);
        // The zeros after the first are one run.
        if (i == z && extra > 0) i = z + extra - 1;
    }
    const std::size_t distinct = starts.size();
    starts.push_back(total);

    // Each bin closes at the first run that brings it to its share of what is left, or when
    // the runs left are just enough for one bin each.
    std::size_t run = 0;
    std::size_t bins_left = static_cast<std::size_t>(std::max(max_bins, 1));
    while (run < distinct) {
        const std::size_t first = run;
        const double share = double(total - starts[run]) / double(bins_left);
        do {
            ++run;
        } while (run < distinct &&
                 (bins_left == 1 || (distinct - run >= bins_left &&
                                     double(starts[run] - starts[first]) < share)));
        // The zeros left out add nothing: a sum from +0.0 of values that are not zeros is never
        // -0.0, which alone a +0.0 would change.
        const std::size_t lo = starts[first];
        const std::size_t hi = starts[run];
        double sum = 0.0;
        for (std::size_t i = lo; i < std::min(hi, z); ++i) sum += sorted[i];
        for (std::size_t i = std::max(lo, z + extra); i < hi; ++i) sum += sorted[i - extra];
        const double mean = sum / double(hi - lo);
        // The mean of values within one bin lies within it, up to rounding.
        bins.value.push_back(std::min(std::max(mean, at(lo)), at(hi - 1)));
        if (run < distinct) bins.upper.push_back(edge_between(at(hi - 1), at(hi)));
        --bins_left;
    }
    return bins;
}

}  // namespace vantrel
