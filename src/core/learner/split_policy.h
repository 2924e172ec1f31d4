// How a node's split mode combines the SEFR hyperplane with axis-aligned thresholds.
#pragma once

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

}  // namespace vantrel
