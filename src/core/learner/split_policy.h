// How a node's split mode combines the SEFR hyperplane with axis-aligned thresholds.
#pragma once

#include <cstdint>
#include <vector>

#include "core/random.h"
#include "core/split_mode.h"
#include "split_search.h"

namespace vantrel {

enum class AxisScope { none, all_features, sampled_features };
enum class SplitChoice { leaf, sefr, axis };

// Which features the axis search covers once the SEFR candidate is known. Unknown codes
// behave like sefr_only.
AxisScope axis_scope(SplitMode mode, const SplitCandidate& sefr);

// The split to apply; axis is the axis search's result, or no candidate when none ran.
// In the hybrid modes an equal gain keeps the SEFR split.
SplitChoice choose_split(SplitMode mode, const SplitCandidate& sefr, const SplitCandidate& axis);

// The features an axis search covers under scope, in the order it tries them: all in index
// order, or a draw of feature_sample_size(d) from rng; none for AxisScope::none.
std::vector<int32_t> axis_features(AxisScope scope, int32_t d, Mt19937& rng);

// The mode's step at a node of d features: axis_search(features) runs over the features the
// mode asks for, once the SEFR candidate is known; `chosen` is the candidate of the choice.
template <class AxisSearch>
SplitChoice mode_split(SplitMode mode, int32_t d, const SplitCandidate& sefr, Mt19937& rng,
                       AxisSearch&& axis_search, SplitCandidate& chosen) {
    const AxisScope scope = axis_scope(mode, sefr);
    SplitCandidate axis;
    if (scope != AxisScope::none) axis = axis_search(axis_features(scope, d, rng));
    const SplitChoice choice = choose_split(mode, sefr, axis);
    chosen = choice == SplitChoice::axis ? axis : sefr;
    return choice;
}

}  // namespace vantrel
