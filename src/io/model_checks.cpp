/*
 * Walks a decoded model without changing it and throws at the first broken rule. Both check_loaded
 * overloads run check_trees against the model's own n_features, and the classifier one then
 * relates the class count to the base scores.
 */
#include "model_checks.h"

#include <cstddef>
#include <stdexcept>
#include <string>

namespace vantrel {

namespace {

[[noreturn]] void reject(const char* what) {
    throw std::runtime_error(std::string("Vantrel deserialize: ") + what);
}

}  // namespace

void check_trees(const std::vector<Tree>& trees, int32_t n_features) {
    for (const Tree& tree : trees) {
        const int64_t n_nodes = static_cast<int64_t>(tree.nodes.size());
        // A tree without nodes can only have root -1, since even 0 is then out of range.
        if (tree.root < -1 || tree.root >= n_nodes) reject("tree root index out of range");
        for (int64_t i = 0; i < n_nodes; ++i) {
            const TreeNode& node = tree.nodes[static_cast<size_t>(i)];
            if (node.is_leaf) continue;
            // Children numbered after their parent make every path strictly increasing,
            // so routing ends at a leaf within the node list.
            if (node.left <= i || node.left >= n_nodes || node.right <= i || node.right >= n_nodes)
                reject("split node child index out of range");
            // Compared as signed 64-bit values, so a negative n_features matches no size and any
            // split node is rejected.
            if (static_cast<int64_t>(node.coef.size()) != n_features)
                reject("split node coefficient count differs from n_features");
        }
    }
}

void check_loaded(const VantrelRegressorCore& est) { check_trees(est.model.trees, est.model.n_features); }

void check_loaded(const VantrelClassifierCore& est) {
    const ClassifierModel& m = est.model;
    check_trees(m.trees, m.n_features);
    if (!est.fitted) return;
    if (m.n_classes < 0) reject("negative n_classes");
    // Two classes need one score, three need three. The negative test has to come first, because
    // the cast would turn -1 into a huge size.
    const size_t needed = m.n_classes == 2 ? 1 : static_cast<size_t>(m.n_classes);
    if (m.base_scores.size() < needed) reject("too few base scores for n_classes");
}

}  // namespace vantrel
