/*
 * Builds the split search that the learner choice names and gives the caller ownership through the
 * common base.
 */
#include "learner_choice.h"

#include "exact_split_finder.h"
#include "hist/hist_split_finder.h"

namespace vantrel {

std::unique_ptr<SplitFinder> make_split_finder(const LearnerChoice& learner, const double* X,
                                               int32_t n, int32_t d, const SplitRules& rules,
                                               uint32_t seed, ThreadPool& pool) {
    if (learner.kind == LearnerKind::hist) {
        return std::make_unique<HistSplitFinder>(X, n, d, learner.max_bins, seed, rules, pool);
    }
    // Every kind but hist ends here, where max_bins and seed go unused.
    return std::make_unique<ExactSplitFinder>(X, n, d, rules, pool);
}

}  // namespace vantrel
