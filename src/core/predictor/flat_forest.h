// Trees copied into flat arrays for evaluation over blocks of rows: one record per node and
// one coefficient block per tree. The stored Tree records stay as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/tree.h"

namespace vantrel {

struct FlatNode {
    double value = 0.0;   // a leaf's output, a split's bias
    int32_t left = -1;    // -1 marks a leaf
    int32_t right = -1;
    int32_t axis = -1;    // the feature of a one-hot split (coefficient 1.0, the rest 0.0), else -1
    int32_t split = 0;    // the split's number within its tree: its coefficients start at split * d
};

// A tree of at most kMaxLevels levels of splits laid out as a complete tree, so that rows can
// go down it level by level with their node given by a slot number: level s has 2^s slots,
// the children of slot e being slots 2e and 2e + 1 of the next level, and below the last level
// leaves 2e and 2e + 1. A leaf above the last level fills every slot and leaf below its own:
// whatever those slots' scores, their rows reach copies of it.
struct CompleteTree {
    static constexpr int32_t kMaxLevels = 3;
    static constexpr int32_t kSlots = 1 << (kMaxLevels - 1);  // of the last level
    int32_t levels = 0;  // 1 to kMaxLevels; level 0 is the root node itself
    double biases[kMaxLevels - 1][kSlots] = {};  // of levels 1 and up
    double leaves[2 * kSlots] = {};
};

// One tree of a FlatForest. Child indices are the Tree's own; root -1 means no root.
struct FlatTree {
    const FlatNode* nodes = nullptr;
    const double* coefs = nullptr;
    int32_t root = -1;
    // For a tree whose root splits and whose depth is at most CompleteTree::kMaxLevels, else
    // null. The coefficients of level s >= 1, feature j, slot e are at
    // slot_coefs[((s - 1) * n_features + j) * kSlots + e]; a slot without a split has zeros.
    const CompleteTree* complete = nullptr;
    const double* slot_coefs = nullptr;
};

class FlatForest {
public:
    explicit FlatForest(int32_t n_features) : d_(n_features > 0 ? n_features : 0) {}

    // Appends a copy of `tree`, whose split nodes hold n_features coefficients each.
    void add(const Tree& tree);
    // Drops every tree and keeps the memory for the next ones.
    void clear();

    std::size_t size() const { return roots_.size(); }
    int32_t n_features() const { return d_; }
    FlatTree tree(std::size_t t) const;

private:
    // The complete layout of the tree just added, when it has one.
    void add_complete(const Tree& tree);

    int32_t d_;
    std::vector<FlatNode> nodes_;
    std::vector<double> coefs_;
    std::vector<std::size_t> node_start_;
    std::vector<std::size_t> coef_start_;
    std::vector<int32_t> roots_;
    std::vector<CompleteTree> complete_;
    std::vector<double> slot_coefs_;
    std::vector<int32_t> complete_index_;  // per tree, -1 for none
    std::vector<std::size_t> slot_coef_start_;
};

}  // namespace vantrel
