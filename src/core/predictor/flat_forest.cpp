/*
 * Copies trees into shared flat arrays and gives a tree with one to three levels of splits a
 * second, complete layout beside them. Each add appends one entry to every per-tree vector, so an
 * index t means the same tree in all of them. tree(t) returns pointers into these vectors, which a
 * later add may reallocate and clear empties, so a FlatTree has to be fetched again after either.
 */
#include "flat_forest.h"

#include <algorithm>
#include <stdexcept>

namespace vantrel {

namespace {

// The feature of a one-hot coefficient vector (exactly 1.0 there, zeros of either sign
// elsewhere), or -1.
int32_t one_hot_feature(const std::vector<double>& coef) {
    int32_t feature = -1;
    for (std::size_t j = 0; j < coef.size(); ++j) {
        if (coef[j] == 0.0) continue;
        // A second 1.0 ends here too: {0, 1, 0} gives 1, {1, 1} and {0, 2} give -1.
        if (coef[j] != 1.0 || feature >= 0) return -1;
        feature = static_cast<int32_t>(j);
    }
    return feature;
}

// Levels of splits on the longest path from `node` down, counted up to limit + 1 at most.
int32_t split_levels(const Tree& tree, int32_t node, int32_t limit) {
    const TreeNode& n = tree.nodes[node];
    if (n.is_leaf) return 0;
    // Stops the descent in deep trees: with limit 3, a path with a fourth split counts as 4, which
    // is enough for add_complete to turn the tree down.
    if (limit == 0) return 1;
    return 1 + std::max(split_levels(tree, n.left, limit - 1),
                        split_levels(tree, n.right, limit - 1));
}

// Puts `node`, reached at `slot` of `level`, and what lies below it into the complete layout.
void place(const Tree& tree, int32_t node, int32_t level, int32_t slot, CompleteTree& out,
           double* slot_coefs, std::size_t d) {
    const TreeNode& n = tree.nodes[node];
    if (level == out.levels) {
        out.leaves[slot] = n.value;
        return;
    }
    if (n.is_leaf) {
        // The same leaf goes on to both child slots: with three levels, a leaf at level 1, slot 1
        // ends up in leaves 4 to 7.
        place(tree, node, level + 1, 2 * slot, out, slot_coefs, d);
        place(tree, node, level + 1, 2 * slot + 1, out, slot_coefs, d);
        return;
    }
    if (level > 0) {
        double* level_coefs = slot_coefs + std::size_t(level - 1) * d * CompleteTree::kSlots;
        for (std::size_t j = 0; j < d; ++j) {
            // The slots of one feature lie side by side: at level 1, feature 2, slot 3 goes to
            // index 2 * 4 + 3 = 11.
            level_coefs[j * CompleteTree::kSlots + slot] = n.coef[j];
        }
        out.biases[level - 1][slot] = n.bias;
    }
    place(tree, n.left, level + 1, 2 * slot, out, slot_coefs, d);
    place(tree, n.right, level + 1, 2 * slot + 1, out, slot_coefs, d);
}

}  // namespace

void FlatForest::add(const Tree& tree) {
    // Checked before the first push_back, so a tree that is refused leaves the forest unchanged.
    for (const TreeNode& node : tree.nodes) {
        if (!node.is_leaf && node.coef.size() != static_cast<std::size_t>(d_)) {
            throw std::logic_error("split node coefficient count differs from n_features");
        }
    }
    node_start_.push_back(nodes_.size());
    coef_start_.push_back(coefs_.size());
    roots_.push_back(tree.nodes.empty() || tree.root < 0 ? -1 : tree.root);
    int32_t splits = 0;
    for (const TreeNode& node : tree.nodes) {
        FlatNode flat;
        if (node.is_leaf) {
            flat.value = node.value;
        } else {
            flat.value = node.bias;
            flat.left = node.left;
            flat.right = node.right;
            flat.axis = one_hot_feature(node.coef);
            // Leaves append no coefficients, so only splits are numbered.
            flat.split = splits++;
            coefs_.insert(coefs_.end(), node.coef.begin(), node.coef.end());
        }
        nodes_.push_back(flat);
    }
    add_complete(tree);
}

void FlatForest::add_complete(const Tree& tree) {
    const int32_t root = roots_.back();
    const int32_t levels = root < 0 ? 0 : split_levels(tree, root, CompleteTree::kMaxLevels);
    // Recorded even for a tree that gets no layout, to keep the per-tree vectors in step.
    slot_coef_start_.push_back(slot_coefs_.size());
    if (levels == 0 || levels > CompleteTree::kMaxLevels) {
        complete_index_.push_back(-1);
        return;
    }
    complete_index_.push_back(static_cast<int32_t>(complete_.size()));
    CompleteTree& layout = complete_.emplace_back();
    layout.levels = levels;
    const std::size_t d = static_cast<std::size_t>(d_);
    // The resize comes before data() is taken, as it may move the array. A tree with one level
    // adds nothing here.
    slot_coefs_.resize(slot_coefs_.size() + std::size_t(levels - 1) * d * CompleteTree::kSlots,
                       0.0);
    place(tree, root, 0, 0, layout, slot_coefs_.data() + slot_coef_start_.back(), d);
}

void FlatForest::clear() {
    nodes_.clear();
    coefs_.clear();
    node_start_.clear();
    coef_start_.clear();
    roots_.clear();
    complete_.clear();
    slot_coefs_.clear();
    complete_index_.clear();
    slot_coef_start_.clear();
}

FlatTree FlatForest::tree(std::size_t t) const {
    FlatTree flat{nodes_.data() + node_start_[t], coefs_.data() + coef_start_[t], roots_[t]};
    if (complete_index_[t] >= 0) {
        flat.complete = &complete_[std::size_t(complete_index_[t])];
        flat.slot_coefs = slot_coefs_.data() + slot_coef_start_[t];
    }
    return flat;
}

}  // namespace vantrel
