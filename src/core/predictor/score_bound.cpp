#include "score_bound.h"

#include <cmath>
#include <vector>

namespace vantrel {

namespace {

// The larger of the two; not a number if either is.
double larger(double a, double b) { return b > a || std::isnan(b) ? b : a; }

double bound(const std::vector<double>& bases, const std::vector<Tree>& trees, double factor) {
    double total = 0.0;
    for (const double base : bases) total = larger(total, std::fabs(base));
    for (const Tree& tree : trees) {
        double largest = 0.0;
        for (const TreeNode& node : tree.nodes) {
            if (node.is_leaf) largest = larger(largest, std::fabs(factor * node.value));
        }
        total += largest;
    }
    return total;
}

}  // namespace

double score_bound(const RegressorModel& model) {
    return bound({model.base_score}, model.trees, model.learning_rate);
}

double score_bound(const ClassifierModel& model) {
    return bound(model.base_scores, model.trees, model.learning_rate * model.tree_scale);
}

}  // namespace vantrel
