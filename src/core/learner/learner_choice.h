// Which split search grows a fit's trees: the exact one, or the histogram one with its bins.
#pragma once

#include <cstdint>
#include <memory>

#include "core/threads/thread_pool.h"
#include "split_finder.h"
#include "split_rules.h"

namespace vantrel {

enum class LearnerKind { exact, hist };

struct LearnerChoice {
    LearnerKind kind = LearnerKind::exact;
    int32_t max_bins = 255;  // per feature, for the histogram search (1 to 255)
};

// The split search of a fit over the row-major X (n rows, d features), which must outlive it
// as the pool must; seed draws the histogram search's binning sample.
std::unique_ptr<SplitFinder> make_split_finder(const LearnerChoice& learner, const double* X,
                                               int32_t n, int32_t d, const SplitRules& rules,
                                               uint32_t seed, ThreadPool& pool);

}  // namespace vantrel
