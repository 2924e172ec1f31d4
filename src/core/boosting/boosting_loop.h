// The boosting iterations both estimators run, over the loss of their task.
#pragma once

#include <vector>

#include "core/boost_params.h"
#include "core/tree.h"
#include "fit_commit.h"
#include "fit_settings.h"
#include "losses.h"
#include "time_budget.h"
#include "training_data.h"

namespace vantrel {

// What the boosting loop reads of one fit; the budget started when the fit did.
struct BoostingRun {
    const BoostParams& params;
    const TrainingSet& train;
    const ValidationRows& val;
    const FitSettings& settings;
    const TimeBudget& budget;
};

// Appends the trees of every iteration to `trees`, width() per iteration in column order.
// Each iteration polls, lets the loss look at the training scores, draws its rows once for
// all its trees, grows each column's tree from that column's statistics and adds its scaled
// output to the training and validation scores, then applies ends_training. The work runs
// on a pool of the settings' threads that lives as long as the call; the trees grow by the
// split search the settings pick.
void run_boosting(const BoostingRun& run, BoostingLoss& loss, std::vector<Tree>& trees,
                  EarlyStopping& stopping, GainRecord& gains);

// The end of a fit that both drivers share: the loop over the loss into model.trees, then the
// commit to est.
template <class Core, class Model>
void boost_and_commit(Core& est, Model& model, BoostingLoss& loss, const BoostingRun& run) {
    EarlyStopping stopping(run.settings.rules.early_stopping_rounds);
    GainRecord gains(run.settings.hooks, run.train.d);
    run_boosting(run, loss, model.trees, stopping, gains);
    commit_fit(est, model, stopping, loss.width(), gains);
}

}  // namespace vantrel
