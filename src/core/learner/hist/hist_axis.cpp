/*
 * Finds a node's best single-feature cut from its histogram and gives rows values to compare with
 * that cut. The search reads summed bins, the projection the rows' bin codes. Both must use the
 * same bins, whose edges supply thresholds and whose means supply projections.
 */
#include "hist_axis.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include "bin_scan.h"
#include "core/threads/grains.h"

namespace vantrel {

SplitCandidate hist_axis_search(const BinnedMatrix& bins, const BinSums* hist,
                                const BinSums& total, const QuantisedStats& q,
                                const int32_t* features, int32_t count, double reg_lambda,
                                int32_t min_samples_leaf, BinSums& left) {
    const int32_t msl = std::max(min_samples_leaf, 1);
    SplitCandidate best;
    int32_t best_bin = -1;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t j = features[i];
        const BinCut cut = best_bin_cut(hist + bins.offset(j), bins.bins(j).count(), total, q,
                                        reg_lambda, msl);
        if (cut.bin >= 0 && best.gain < cut.gain) {
            best.gain = cut.gain;
            best.feature = j;
            best_bin = cut.bin;
            left = cut.left;
        }
    }
    // The negated test also rejects a gain that is not a number. left is not reset here, so it
    // means nothing when feature is -1.
    if (best.feature < 0 || !(best.gain > 0)) {
        best.feature = -1;
        best.threshold = 0.0;
        return best;
    }
    best.threshold = bins.bins(best.feature).upper[best_bin];
    return best;
}

void axis_projection(const BinnedMatrix& bins, const int32_t* rows, int32_t n, int32_t f,
                     double* proj, ThreadPool& pool) {
    // A bin's value lies within its sampled values, so value[b] <= upper[k] exactly when
    // b <= k, as the feature's value does; the missing bin's is not a number.
    const FeatureBins& fb = bins.bins(f);
    std::vector<double> value(fb.value);
    // The missing code equals the bin count: with 3 bins, codes 0 to 2 read means and 3 reads this
    // entry.
    value.push_back(std::numeric_limits<double>::quiet_NaN());
    const uint8_t* column = bins.column(f);
    // proj is indexed by position in rows, not by row number, so tasks write disjoint ranges.
    parallel_for(pool, n, kRowGrain, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) proj[i] = value[column[rows[i]]];
    });
}

}  // namespace vantrel
