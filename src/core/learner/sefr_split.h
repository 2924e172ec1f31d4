// The SEFR hyperplane of a node: a linear two-class fit on the gradient signs, weighted by
// gradient mass, whose projection is then cut by the threshold scan.
#pragma once

#include <cstdint>
#include <vector>

#include "core/threads/thread_pool.h"
#include "node_view.h"
#include "split_rules.h"
#include "split_search.h"

namespace vantrel {

// Working memory of the SEFR step, grown to the largest node and reused.
struct SefrScratch {
    std::vector<double> sum1;   // per feature: weighted sums of the scaled values, class 1
    std::vector<double> sum0;   // and class 0
    std::vector<double> range;  // feature_max - feature_min
    std::vector<uint64_t> keep;  // all ones for an informative feature, else 0
    ScanWorkspace scan;
};

// Fills coef (d entries, zero on entry) and proj (one per position) and returns the best
// threshold on the projections, from the node's statistics and preparation (not its totals:
// the scan sums in projection order). A class without weight, or running out of memory for the
// scratch, gives no candidate, with coef and proj as far as computed. Large nodes share
// the work out on the pool: the class sums by feature, the projections by row.
SplitCandidate sefr_split(const NodeView& node, const SplitRules& rules, double* coef,
                          double* proj, SefrScratch& scratch, ThreadPool& pool);

}  // namespace vantrel
