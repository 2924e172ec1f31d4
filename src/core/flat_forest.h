// Trees copied into flat arrays for evaluation over blocks of rows: one record per node and
// one coefficient block per tree. The stored Tree records stay as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tree.h"

namespace vantrel {

struct FlatNode {
    double value = 0.0;   // a leaf's output, a split's bias
    int32_t left = -1;    // -1 marks a leaf
    int32_t right = -1;
    int32_t axis = -1;    // the feature of a one-hot split (coefficient 1.0, the rest 0.0), else -1
    int32_t split = 0;    // the split's number within its tree: its coefficients start at split * d
};

// One tree of a FlatForest. Child indices are the Tree's own; root -1 means no root.
struct FlatTree {
    const FlatNode* nodes = nullptr;
    const double* coefs = nullptr;
    int32_t root = -1;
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
    int32_t d_;
    std::vector<FlatNode> nodes_;
    std::vector<double> coefs_;
    std::vector<std::size_t> node_start_;
    std::vector<std::size_t> coef_start_;
    std::vector<int32_t> roots_;
};

}  // namespace vantrel
