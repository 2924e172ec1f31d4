// The boosting iterations both estimators run, over the loss of their task.
#pragma once

#include <vector>

#include "boost_params.h"
#include "boosting.h"
#include "call_hooks.h"
#include "losses.h"
#include "tree.h"

namespace vantrel {

// Appends the trees of every iteration to `trees`, width() per iteration in column order.
// Each iteration polls, lets the loss look at the training scores, draws its rows once for
// all its trees, grows each column's tree from that column's statistics and adds its scaled
// output to the training and validation scores, then applies ends_training.
void run_boosting(const BoostParams& params, const TrainingSet& train, const ValidationRows& val,
                  BoostingLoss& loss, const TimeBudget& budget, const FitHooks& hooks,
                  std::vector<Tree>& trees, EarlyStopping& stopping, GainRecord& gains);

}  // namespace vantrel
