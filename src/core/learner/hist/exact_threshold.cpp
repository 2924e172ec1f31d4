/*
 * Finds a split threshold from the rows' projections themselves. gather_projections pairs them
 * with the rows' quantised stats; exact_threshold sorts the pairs in place, treats each distinct
 * value as a bin, and turns the bin scan's cut into a threshold between neighbouring values.
 * Scratch is overwritten by each call.
 */
#include "exact_threshold.h"

#include <algorithm>
#include <cmath>

#include "bin_scan.h"

namespace vantrel {

// Appends without clearing out, so entries already there stay.
void gather_projections(const double* proj, const int32_t* rows, int32_t n,
                        const QuantisedStats& q, std::vector<ProjectedRow>& out) {
    for (int32_t i = 0; i < n; ++i) {
        // A NaN would break the strict ordering that the sort needs.
        if (std::isnan(proj[i])) continue;
        out.push_back(ProjectedRow{proj[i], q.g[rows[i]], q.h[rows[i]]});
    }
}

SplitCandidate exact_threshold(std::vector<ProjectedRow>& projected, const BinSums& total,
                               const QuantisedStats& q, double reg_lambda, int32_t msl,
                               ExactThresholdScratch& scratch, BinSums& left) {
    // Rows of equal projections may come in any order, but their sums are integers: grouped,
    // they give the same groups.
    std::sort(projected.begin(), projected.end(),
              [](const ProjectedRow& a, const ProjectedRow& b) { return a.proj < b.proj; });
    scratch.groups.clear();
    scratch.values.clear();
    for (std::size_t i = 0; i < projected.size(); ++i) {
        const ProjectedRow& r = projected[i];
        // Sorted projections 1, 1, 2 give two groups, with values 1 and 2.
        if (i == 0 || projected[i - 1].proj < r.proj) {
            scratch.groups.emplace_back();
            // Equal zeros of either sign may come first: +0.0 stands for both.
            scratch.values.push_back(r.proj + 0.0);
        }
        scratch.groups.back().add(stat_sums(r.g, r.h));
    }
    const int32_t count = static_cast<int32_t>(scratch.groups.size());
    const BinCut cut = best_bin_cut(scratch.groups.data(), count, total, q, reg_lambda,
                                    std::max(msl, 1));
    SplitCandidate result;
    result.gain = cut.gain;
    // Also catches a NaN gain; left then stays unwritten.
    if (cut.bin < 0 || !(cut.gain > 0)) return result;
    left = cut.left;
    result.threshold = threshold_between(scratch.values[cut.bin], scratch.values[cut.bin + 1]);
    return result;
}

}  // namespace vantrel
