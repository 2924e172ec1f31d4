/*
 * Decides from the mode and the SEFR candidate which features the axis search covers, then which
 * candidate, if either, splits the node. mode_split calls axis_scope, axis_features and
 * choose_split in that order, skipping the feature list when the scope is none.
 */
#include "split_policy.h"

#include <cmath>
#include <numeric>

namespace vantrel {

namespace {

// A NaN threshold marks a candidate without a cut.
bool has_threshold(const SplitCandidate& c) { return !std::isnan(c.threshold); }

bool sefr_is_positive(const SplitCandidate& sefr) { return has_threshold(sefr) && sefr.gain > 0; }

}  // namespace

AxisScope axis_scope(SplitMode mode, const SplitCandidate& sefr) {
    switch (mode) {
        case SplitMode::axis_fallback:
            return sefr_is_positive(sefr) ? AxisScope::none : AxisScope::all_features;
        case SplitMode::hybrid_sampled: return AxisScope::sampled_features;
        case SplitMode::hybrid: return AxisScope::all_features;
        default: return AxisScope::none;
    }
}

std::vector<int32_t> axis_features(AxisScope scope, int32_t d, Mt19937& rng) {
    switch (scope) {
        case AxisScope::none: return {};
        case AxisScope::sampled_features: return draw_subset(d, feature_sample_size(d), rng);
        case AxisScope::all_features: break;
    }
    std::vector<int32_t> features(d);
    std::iota(features.begin(), features.end(), 0);
    return features;
}

SplitChoice choose_split(SplitMode mode, const SplitCandidate& sefr, const SplitCandidate& axis) {
    const SplitChoice sefr_or_leaf = has_threshold(sefr) ? SplitChoice::sefr : SplitChoice::leaf;
    switch (mode) {
        case SplitMode::axis_fallback:
            // Must stay the same test as in axis_scope, which skips the axis search exactly when
            // SEFR wins here.
            if (sefr_is_positive(sefr)) return SplitChoice::sefr;
            return axis.feature >= 0 ? SplitChoice::axis : SplitChoice::leaf;
        case SplitMode::hybrid_sampled:
        case SplitMode::hybrid:
            if (axis.feature < 0) return sefr_or_leaf;
            // The SEFR gain counts only with a threshold: axis 0.1 beats a thresholdless SEFR 0.3.
            if (!has_threshold(sefr) || axis.gain > sefr.gain) return SplitChoice::axis;
            return SplitChoice::sefr;
        default: return sefr_or_leaf;
    }
}

}  // namespace vantrel
