/*
 * Estimates a fitted model's memory as a fixed amount, plus a share for each tree and node and
 * eight bytes for each stored coefficient or vector entry.
 */
#include "estimators.h"

namespace vantrel {

namespace {

uint64_t trees_size_bytes(const std::vector<Tree>& trees) {
    uint64_t total = 0;
    for (const Tree& tree : trees) {
        uint64_t coefs = 0;
        for (const TreeNode& node : tree.nodes) coefs += node.coef.size();
        // Three nodes with four coefficients between them count 32 + 168 + 32 = 232.
        total += 32 + 56 * uint64_t(tree.nodes.size()) + 8 * coefs;
    }
    return total;
}

}  // namespace

uint64_t model_size_bytes(const VantrelRegressorCore& est) {
    if (!est.fitted) return 0;
    return 80 + trees_size_bytes(est.model.trees);
}

uint64_t model_size_bytes(const VantrelClassifierCore& est) {
    if (!est.fitted) return 0;
    const ClassifierModel& m = est.model;
    return 136 + 8 * uint64_t(m.base_scores.size()) + 8 * uint64_t(m.reserved_ints.size()) +
           trees_size_bytes(m.trees);
}

}  // namespace vantrel
