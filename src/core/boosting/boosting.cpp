/*
 * Supplies the steps around tree growing in a boosting fit: which rows an iteration uses, how
 * losses and split gains are recorded, and when training stops. An iteration closes in
 * ends_training, which hands the loss to EarlyStopping when validating and then turns to the
 * budget and the hook. After the loop, truncate cuts the trees to the best iteration and report
 * sums the gains of the trees that remain.
 */
#include "boosting.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vantrel {

int32_t row_sample_size(int32_t n, double subsample) {
    const double product = static_cast<double>(n) * subsample;
    // subsample < 1 keeps the product below n; only products below 1 (not-a-number and
    // negative ones included) need care, and they all give one row.
    if (!(product >= 1.0)) return 1;
    return static_cast<int32_t>(product);
}

std::vector<int32_t> iteration_rows(int32_t n, double subsample, Mt19937& rng) {
    if (subsample < 1.0) {
        if (n == 0) return {};
        return draw_subset(n, row_sample_size(n, subsample), rng);
    }
    std::vector<int32_t> rows(n);
    std::iota(rows.begin(), rows.end(), 0);
    return rows;
}

void reserve_trees(std::vector<Tree>& trees, int64_t count) {
    constexpr int64_t kMaxReserved = 4096;
    trees.reserve(static_cast<size_t>(std::min(count, kMaxReserved)));
}

std::vector<double>* GainRecord::next_tree() {
    if (!hooks_.feature_gains) return nullptr;
    // The pointer handed out holds only until the next call, since growing the outer vector may
    // move its elements.
    per_tree_.emplace_back(size_t(d_), 0.0);
    return &per_tree_.back();
}

void GainRecord::report(std::size_t trees) const {
    if (!hooks_.feature_gains) return;
    std::vector<double> total(size_t(d_), 0.0);
    for (std::size_t t = 0; t < trees && t < per_tree_.size(); ++t) {
        for (int32_t j = 0; j < d_; ++j) total[j] += per_tree_[t][j];
    }
    *hooks_.feature_gains = std::move(total);
}

bool EarlyStopping::record(int32_t it, double loss) {
    history_.push_back(loss);
    if (loss < best_loss_) {
        best_loss_ = loss;
        best_iter_ = it;
        return false;
    }
    // With rounds_ at 3 and the best loss at iteration 5, iteration 8 stops; a loss that is not a
    // number never counts as better.
    return rounds_ > 0 && it - best_iter_ >= rounds_;
}

int32_t EarlyStopping::truncate(std::vector<Tree>& trees, int32_t trees_per_iteration) const {
    if (rounds_ > 0 && best_iter_ != 0) {
        const size_t keep = size_t(best_iter_) * size_t(trees_per_iteration);
        if (trees.size() > keep) trees.resize(keep);
        return best_iter_;
    }
    return static_cast<int32_t>(trees.size() / size_t(trees_per_iteration));
}

bool TimeBudget::expired() const {
    if (!(limit_ > 0.0)) return false;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start_);
    return static_cast<double>(elapsed.count()) / 1e9 >= limit_;
}

bool ends_training(int32_t it, bool validating, double loss, EarlyStopping& stopping,
                   const TimeBudget& budget, const FitHooks& hooks) {
    bool stop = validating && stopping.record(it, loss);
    stop = stop || budget.expired();
    // The hook runs even when stop is already true, so the caller hears of the last iteration too.
    if (hooks.after_iteration && !hooks.after_iteration(it, loss)) stop = true;
    return stop;
}

}  // namespace vantrel
