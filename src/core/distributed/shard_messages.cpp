/*
 * Writes feature bins and trees into wire messages and reads them back, field by field in the same
 * order, so a put function and its get function must change together. The readers build the whole
 * value and check its shape as they go or at the end, so a caller gets a well-formed value or a
 * runtime_error.
 */
#include "shard_messages.h"

#include <stdexcept>

namespace vantrel {

void put_bins(WireWriter& w, const std::vector<FeatureBins>& bins) {
    w.put<uint64_t>(bins.size());
    for (const FeatureBins& b : bins) {
        w.put_vector(b.upper);
        w.put_vector(b.value);
    }
}

std::vector<FeatureBins> get_bins(WireReader& r) {
    const uint64_t d = r.get<uint64_t>();
    std::vector<FeatureBins> bins;
    for (uint64_t j = 0; j < d; ++j) {
        // A feature with 3 values must come with 2 upper edges, and one with no values is refused.
        FeatureBins b;
        b.upper = r.get_vector<double>();
        b.value = r.get_vector<double>();
        // A code is a byte after the missing code; edges one fewer than bins.
        if (b.value.empty() || b.value.size() > 255 || b.upper.size() + 1 != b.value.size()) {
            throw std::runtime_error("malformed shard message");
        }
        bins.push_back(std::move(b));
    }
    return bins;
}

void put_tree(WireWriter& w, const Tree& tree) {
    w.put<int32_t>(tree.root);
    w.put<uint64_t>(tree.nodes.size());
    for (const TreeNode& node : tree.nodes) {
        w.put<uint8_t>(node.is_leaf ? 1 : 0);
        w.put(node.value).put(node.bias).put(node.left).put(node.right);
        w.put_vector(node.coef);
    }
}

Tree get_tree(WireReader& r, int32_t d) {
    Tree tree;
    tree.root = r.get<int32_t>();
    const uint64_t count = r.get<uint64_t>();
    for (uint64_t i = 0; i < count; ++i) {
        TreeNode node;
        node.is_leaf = r.get<uint8_t>() != 0;
        node.value = r.get<double>();
        node.bias = r.get<double>();
        node.left = r.get<int32_t>();
        node.right = r.get<int32_t>();
        node.coef = r.get_vector<double>();
        tree.nodes.push_back(std::move(node));
    }
    // Evaluation trusts the tree: children after their parent, within the tree, full coefs.
    const int64_t n = static_cast<int64_t>(tree.nodes.size());
    // Node 0 must be the root, because the check below relies on indices growing from parent to
    // child.
    if (n == 0 || tree.root != 0) throw std::runtime_error("malformed shard message");
    for (int64_t i = 0; i < n; ++i) {
        const TreeNode& node = tree.nodes[i];
        if (node.is_leaf) continue;
        // Child indices above the parent's rule out cycles, so a walk from the root must end. In a
        // tree of 3 nodes, the root may have children 1 and 2, but never 0 or 3.
        if (node.left <= i || node.right <= i || node.left >= n || node.right >= n ||
            static_cast<int64_t>(node.coef.size()) != d) {
            throw std::runtime_error("malformed shard message");
        }
    }
    return tree;
}

}  // namespace vantrel
