// The validation loss per iteration and when it stops training.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "core/tree.h"

namespace vantrel {

class EarlyStopping {
public:
    explicit EarlyStopping(int32_t rounds) : rounds_(rounds) {}

    // Records the loss of iteration `it` (counted from 1); true when training should stop.
    bool record(int32_t it, double loss);

    // Keeps the trees of the best iteration when early stopping was active and some
    // iteration improved; returns best_iteration as the estimators report it.
    int32_t truncate(std::vector<Tree>& trees, int32_t trees_per_iteration) const;

    std::vector<double>& history() { return history_; }

private:
    int32_t rounds_;
    double best_loss_ = std::numeric_limits<double>::infinity();
    int32_t best_iter_ = 0;
    std::vector<double> history_;
};

}  // namespace vantrel
