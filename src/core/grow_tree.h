// Growth of one regression tree from per-row gradient statistics.
#pragma once

#include <cstdint>
#include <vector>

#include "call_hooks.h"
#include "node_stats.h"
#include "random.h"
#include "split_mode.h"
#include "tree.h"

namespace vantrel {

// A node waiting on the depth-first work stack, with the rows it owns.
struct WorkItem {
    std::vector<int32_t> rows;
    int32_t depth = 0;
    int32_t node = 0;
};

// Turns node into a leaf holding the Newton step sum(w g) / (sum(w h) + reg_lambda + 1e-10);
// regression has h = 1, classification clamps to -20..20 with not-a-number read as 20.
void make_leaf(TreeNode& node, const NodeStats& stats, double reg_lambda, bool is_regression);

// The bias stored for a split at threshold: -threshold clamped to -1e6..1e6 (1e6 when the
// threshold is not a number).
double split_bias(double threshold);

// Adds a split's gain to the features it uses: all of it to the feature of an axis split;
// for an oblique split shares proportional to |coef_j| times feature j's range over the
// node, so that the units cancel (to |coef_j| alone when those products are not finite).
void share_split_gain(double gain, const std::vector<double>& coef,
                      const std::vector<double>& feature_min,
                      const std::vector<double>& feature_max, std::vector<double>& feature_gains);

// g, p and w have one entry per training row of X and are indexed by the entries of rows;
// the generator is advanced only under hybrid_sampled. The returned tree has root 0 and its
// nodes numbered depth-first, left subtree first. `poll` runs before every node; when
// feature_gains (d entries) is given, every split adds its gain to it.
Tree grow_tree(const double* X, int32_t d, const double* g, const double* p, const double* w,
               const std::vector<int32_t>& rows, int32_t max_depth, int32_t min_samples_leaf,
               double reg_lambda, int32_t min_samples_split, bool is_regression,
               SplitMode split_mode, Mt19937& rng, const Poll& poll = {},
               std::vector<double>* feature_gains = nullptr);

}  // namespace vantrel
