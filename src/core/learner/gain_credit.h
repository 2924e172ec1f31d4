// The features' shares of an oblique split's gain, for the importances. Each feature is
// credited with what the split would lose, at its threshold, if that feature's term were held
// at the feature's mean over the node (weighted by the sample weights): the rows that would
// then change side carry their gradient sums across, and the gain falls by what they were
// worth. So the term of a rare column, which moves only its few rows by much, earns what those
// rows are worth to the split, whatever its coefficient.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/threads/thread_pool.h"
#include "node_stats.h"
#include "split_finder.h"

namespace vantrel {

// The credit's rule, shared by the learners. A row at proj (on the left side when threshold >=
// proj) is on the left with the term coef * x held at coef * centre when this holds.
inline bool left_when_held(double threshold, double proj, double coef, double x, double centre) {
    return threshold >= proj - coef * (x - centre);
}

// What the split's gain kept falls to with a term held: the loss credited to its feature.
inline double lost_gain(double kept, double held) { return std::max(kept - held, 0.0); }

// Adds gain to feature_gains at the used features in proportion to their losses (in used
// order), or in equal shares when none loses any.
void share_by_loss(double gain, const std::vector<int32_t>& used, const std::vector<double>& loss,
                   std::vector<double>& feature_gains);

class GainCredit {
public:
    // X is row-major with d features and must outlive the object, as must the pool.
    GainCredit(const double* X, int32_t d, double reg_lambda, ThreadPool& pool);

    // Adds the gain of an oblique split of the node's n rows (in partition order, with stats
    // by position) to feature_gains (d entries), in proportion to each feature's loss of gain
    // as above (features of zero coefficient get nothing; equal shares for the others when
    // none loses any). The row sums run in fixed chunks of positions added in order, so the
    // shares are the same bits for any thread count.
    void add(const NodeStats& stats, const NodeTotals& totals, const int32_t* rows, int32_t n,
             const FoundSplit& split, std::vector<double>& feature_gains);

private:
    const double* X_;
    int32_t d_;
    double reg_lambda_;
    ThreadPool& pool_;

    std::vector<int32_t> used_;       // the features of nonzero coefficient
    std::vector<double> wg_;          // per position: w g
    std::vector<double> wh_;          // and w h
    std::vector<double> mean_;        // per feature: its weighted mean over the node
    std::vector<double> partial_g_;   // per chunk of positions and feature: partial sums
    std::vector<double> partial_h_;
    std::vector<double> loss_;        // per used feature: the gain it would lose
};

}  // namespace vantrel
