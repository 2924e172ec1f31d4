/*
 * Keeps the loss history and the best iteration while training runs, then cuts the trees back to
 * that iteration.
 */
#include "early_stopping.h"

#include <cstddef>

namespace vantrel {

bool EarlyStopping::record(int32_t it, double loss) {
    history_.push_back(loss);
    if (loss < best_loss_) {
        best_loss_ = loss;
        best_iter_ = it;
        return false;
    }
    return rounds_ > 0 && it - best_iter_ >= rounds_;
}

int32_t EarlyStopping::truncate(std::vector<Tree>& trees, int32_t trees_per_iteration) const {
    if (rounds_ > 0 && best_iter_ != 0) {
        // Best iteration 4 with 3 trees per iteration keeps the first 12 trees.
        const std::size_t keep = std::size_t(best_iter_) * std::size_t(trees_per_iteration);
        if (trees.size() > keep) trees.resize(keep);
        return best_iter_;
    }
    return static_cast<int32_t>(trees.size() / std::size_t(trees_per_iteration));
}

}  // namespace vantrel
