/*
 * Keeps one gain vector per tree, so the totals can stop at a chosen count of leading trees;
 * neither method does anything when no feature gains were asked for.
 */
#include "gain_record.h"

#include <utility>

namespace vantrel {

std::vector<double>* GainRecord::next_tree() {
    if (!hooks_.feature_gains) return nullptr;
    per_tree_.emplace_back(std::size_t(d_), 0.0);
    // The pointer holds only until the next call, whose emplace_back may move the vectors.
    return &per_tree_.back();
}

void GainRecord::report(std::size_t trees) const {
    if (!hooks_.feature_gains) return;
    std::vector<double> total(std::size_t(d_), 0.0);
    for (std::size_t t = 0; t < trees && t < per_tree_.size(); ++t) {
        for (int32_t j = 0; j < d_; ++j) total[j] += per_tree_[t][j];
    }
    *hooks_.feature_gains = std::move(total);
}

}  // namespace vantrel
