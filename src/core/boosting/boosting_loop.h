// The boosting iterations both estimators run, over the loss of their task.
#pragma once

#include <vector>

#include "boosting.h"
#include "core/boost_params.h"
#include "core/call_hooks.h"
#include "core/learner/learner_choice.h"
#include "core/tree.h"
#include "losses.h"

namespace vantrel {

// Appends the trees of every iteration to `trees`, width() per iteration in column order.
// Each iteration polls, lets the loss look at the training scores, draws its rows once for
// all its trees, grows each column's tree from that column's statistics and adds its scaled
// output to the training and validation scores, then applies ends_training. The work runs
// on a pool of n_threads threads that lives as long as the call; the trees grow by the split
// search `learner` picks.
void run_boosting(const BoostParams& params, const TrainingSet& train, const ValidationRows& val,
                  BoostingLoss& loss, const TimeBudget& budget, const FitHooks& hooks,
                  int32_t n_threads, const LearnerChoice& learner, std::vector<Tree>& trees,
                  EarlyStopping& stopping, GainRecord& gains);

}  // namespace vantrel
