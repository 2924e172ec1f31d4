/*
 * Scores several boosting iterations in one pass over the rows and hands the results out one stage
 * at a time. next() walks through the copies in batch_ and calls add_batch when they are used up.
 * Meanwhile running_ holds the scores at the end of the latest batch, which can be ahead of the
 * stage current_ points to.
 */
#include "staged_scores.h"

#include <algorithm>
#include <utility>

namespace vantrel {

namespace {

// Stages of a batch: up to 16, within about 32 MiB of copies.
std::size_t batch_size(int32_t n, int32_t columns) {
    constexpr std::size_t kMaxStages = 16;
    constexpr std::size_t kBytes = std::size_t(32) << 20;
    const std::size_t stage = std::max<std::size_t>(std::size_t(n) * std::size_t(columns), 1);
    // One million rows of one column take 8,000,000 bytes a stage, so 4 stages fit; the lower
    // limit of 1 lets a stage larger than the budget still run.
    return std::clamp<std::size_t>(kBytes / (stage * sizeof(double)), 1, kMaxStages);
}

}  // namespace

StagedScores::StagedScores(const std::vector<Tree>& trees, int32_t n_features, ForestSum sum,
                           const double* X, int32_t n, int32_t n_threads)
    : sum_(std::move(sum)),
      X_(X),
      n_(n),
      forest_(n_features),
      stages_(trees.size() / sum_.per_iteration),
      running_(start_scores(sum_, n)),
      current_(running_.data()),
      pool_(static_cast<int32_t>(std::min<int64_t>(n_threads, block_runs(n)))),
      scorer_(pool_, forest_.n_features(), n) {
    // batch_ stays empty here, and next() then only counts stages.
    if (sum_.columns <= 0) return;
    for (std::size_t t = 0; t < stages_ * sum_.per_iteration; ++t) forest_.add(trees[t]);
    batch_.resize(std::min(batch_size(n, sum_.columns), stages_));
}

void StagedScores::add_batch(const Poll& poll) {
    const std::size_t count = std::min(batch_.size(), stages_ - done_);
    std::vector<double*> to(count);
    for (std::size_t s = 0; s < count; ++s) {
        // A slot is null before its first use and after release() has moved its array out.
        if (!batch_[s]) batch_[s].reset(new double[running_.size()]);
        to[s] = batch_[s].get();
    }
    const ScoreCopies copies{sum_.per_iteration, to.data()};
    // A multiple of per_iteration, so each batch starts at column 0.
    const std::size_t first = done_ * sum_.per_iteration;
    try {
        scorer_.add(forest_, first, first + count * sum_.per_iteration, sum_.factor,
                    ScoredRows{X_, n_, running_.data(), sum_.columns}, poll, &copies);
    } catch (...) {
        // The running scores are now part way through the batch.
        stages_ = done_;
        throw;
    }
    ready_ = count;
    cursor_ = 0;
}

bool StagedScores::next(const Poll& poll) {
    if (done_ == stages_) return false;
    if (sum_.columns > 0) {
        // True on the first call and once the last copy is handed out: with batches of 4, calls 1,
        // 5 and 9 compute.
        if (ready_ == 0 || cursor_ + 1 == ready_) {
            add_batch(poll);
        } else {
            ++cursor_;
        }
        current_ = batch_[cursor_].get();
    }
    ++done_;
    return true;
}

std::unique_ptr<double[]> StagedScores::release() {
    // Moving the array out nulls the slot while current_ still points at the array, so a second
    // release() copies from the one the caller holds, which must still exist.
    if (ready_ > 0 && batch_[cursor_].get() == current_) return std::move(batch_[cursor_]);
    // The base scores, or a stage already released: a copy.
    std::unique_ptr<double[]> copy(new double[size()]);
    std::copy(current_, current_ + size(), copy.get());
    return copy;
}

}  // namespace vantrel
