// Fitted model records of the two estimators.
#pragma once

#include <cstdint>
#include <vector>

#include "tree.h"

namespace vantrel {

struct RegressorModel {
    int32_t n_features = 0;
    double learning_rate = 0.1;
    double base_score = 0.0;
    std::vector<Tree> trees;
};

struct ClassifierModel {
    int32_t n_features = 0;
    int32_t n_classes = 2;
    double learning_rate = 0.1;
    double tree_scale = 1.0;
    std::vector<double> base_scores;   // one entry for K <= 2, K entries otherwise
    std::vector<int64_t> reserved_ints;  // kept empty by training; stored by the byte format
    std::vector<Tree> trees;           // trees_per_iteration per boosting iteration, in class order
    bool multiclass = false;
    int32_t trees_per_iteration = 1;
};

}  // namespace vantrel
