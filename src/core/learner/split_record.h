// What a split leaves behind in its node: the stored bias.
#pragma once

namespace vantrel {

// The bias stored for a split at threshold: -threshold clamped to -1e6..1e6 (1e6 when the
// threshold is not a number).
double split_bias(double threshold);

}  // namespace vantrel
