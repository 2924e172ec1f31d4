/*
 * Packs trees end to end into shared node and coefficient arrays, and keeps per-tree start offsets
 * from which a lookup forms its pointers. Child indices are copied unchanged because they count
 * from the tree's own first node. The pointers handed out hold only until the next add or clear,
 * since growth can move the arrays.
 */
#include "flat_forest.h"

#include <stdexcept>

namespace vantrel {

namespace {

// The feature of a one-hot coefficient vector (exactly 1.0 there, zeros of either sign
// elsewhere), or -1.
int32_t one_hot_feature(const std::vector<double>& coef) {
    int32_t feature = -1;
    for (std::size_t j = 0; j < coef.size(); ++j) {
        if (coef[j] == 0.0) continue;
        if (coef[j] != 1.0 || feature >= 0) return -1;
        feature = static_cast<int32_t>(j);
    }
    return feature;
}

}  // namespace

void FlatForest::add(const Tree& tree) {
    node_start_.push_back(nodes_.size());
    coef_start_.push_back(coefs_.size());
    roots_.push_back(tree.nodes.empty() || tree.root < 0 ? -1 : tree.root);
    int32_t splits = 0;
    for (const TreeNode& node : tree.nodes) {
        FlatNode flat;
        if (node.is_leaf) {
            flat.value = node.value;
        } else {
            if (node.coef.size() != static_cast<std::size_t>(d_)) {
                throw std::logic_error("split node coefficient count differs from n_features");
            }
            flat.value = node.bias;
            flat.left = node.left;
            flat.right = node.right;
            flat.axis = one_hot_feature(node.coef);
            // Leaves take no number: with d_ = 3 the tree's second split gets 1, and its
            // coefficients start at 3 within the tree's block.
            flat.split = splits++;
            coefs_.insert(coefs_.end(), node.coef.begin(), node.coef.end());
        }
        nodes_.push_back(flat);
    }
}

void FlatForest::clear() {
    nodes_.clear();
    coefs_.clear();
    node_start_.clear();
    coef_start_.clear();
    roots_.clear();
}

FlatTree FlatForest::tree(std::size_t t) const {
    return FlatTree{nodes_.data() + node_start_[t], coefs_.data() + coef_start_[t], roots_[t]};
}

}  // namespace vantrel
