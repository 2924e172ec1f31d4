#include "score_bound.h"

#include <cmath>
#include <vector>

#include "forest_sum.h"

namespace vantrel {

namespace {

// The larger of the two; not a number if either is.
double larger(double a, double b) { return b > a || std::isnan(b) ? b : a; }

// The base scores and factor are those prediction applies (a two-class model's trees are
// scaled by the learning rate alone, whatever its stored tree_scale).
double bound(const ForestSum& sum, const std::vector<Tree>& trees) {
    double total = 0.0;
    for (const double base : sum.base) total = larger(total, std::fabs(base));
    for (const Tree& tree : trees) {
        double largest = 0.0;
        for (const TreeNode& node : tree.nodes) {
            if (node.is_leaf) largest = larger(largest, std::fabs(sum.factor * node.value));
        }
        total += largest;
    }
    return total;
}

}  // namespace

double score_bound(const RegressorModel& model) { return bound(forest_sum(model), model.trees); }

double score_bound(const ClassifierModel& model) { return bound(forest_sum(model), model.trees); }

}  // namespace vantrel
