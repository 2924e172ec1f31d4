// The constants of tree growth for one fit: the tree's shape, the split mode, the penalty and
// the loss's bound on leaf values.
#pragma once

#include <cstdint>
#include <optional>

#include "core/boost_params.h"
#include "core/split_mode.h"

namespace vantrel {

struct SplitRules {
    int32_t max_depth = 0;  // nodes this deep become leaves; the root has depth 0
    int32_t min_samples_split = 0;
    int32_t min_samples_leaf = 0;
    double reg_lambda = 0.0;
    SplitMode split_mode = SplitMode::sefr_only;
    // Leaf values are clamped into -limit..limit when the loss sets one (not a number
    // reading as limit), and kept as computed otherwise.
    std::optional<double> leaf_limit;
};

// Whether a split that sends n_left of a node's n rows left leaves both children big enough
// (the rounding of a threshold can leave one too small, or empty).
inline bool children_kept(const SplitRules& rules, int64_t n_left, int64_t n) {
    const int64_t n_right = n - n_left;
    return n_left >= rules.min_samples_leaf && n_right >= rules.min_samples_leaf && n_left > 0 &&
           n_right > 0;
}

inline SplitRules split_rules(const BoostParams& params, std::optional<double> leaf_limit) {
    return SplitRules{params.max_depth,  params.min_samples_split, params.min_samples_leaf,
                      params.reg_lambda, params.split_mode,        leaf_limit};
}

}  // namespace vantrel
