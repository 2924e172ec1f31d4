// What a split leaves behind: the bias stored in the node and the gain credited to features.
#pragma once

#include <vector>

namespace vantrel {

// The bias stored for a split at threshold: -threshold clamped to -1e6..1e6 (1e6 when the
// threshold is not a number).
double split_bias(double threshold);

// Adds a split's gain to the features it uses: all of it to the feature of an axis split;
// for an oblique split shares proportional to |coef_j| times feature j's range over the
// node, so that the units cancel (to |coef_j| alone when those products are not finite).
void share_split_gain(double gain, const std::vector<double>& coef,
                      const std::vector<double>& feature_min,
                      const std::vector<double>& feature_max, std::vector<double>& feature_gains);

}  // namespace vantrel
