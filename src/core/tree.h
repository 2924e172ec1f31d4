// Tree records shared by the learner, the drivers, prediction and the byte format.
#pragma once

#include <cstdint>
#include <vector>

namespace vantrel {

// A leaf carries `value`; a split node routes a row left when coef . x + bias <= 0
// (not-a-number goes right). Axis splits are stored as one-hot hyperplanes.
struct TreeNode {
    bool is_leaf = true;
    double value = 0.0;
    std::vector<double> coef;
    double bias = 0.0;
    int32_t left = -1;
    int32_t right = -1;
};

struct Tree {
    std::vector<TreeNode> nodes;
    int32_t root = -1;
};

}  // namespace vantrel
