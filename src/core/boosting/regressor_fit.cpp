#include "regressor_fit.h"

#include "boosting_loop.h"
#include "losses.h"

namespace vantrel {

void fit_regressor(VantrelRegressorCore& est, const TrainingSet& train, const double* y,
                   const ValidationRows& val, const double* y_val, const StoppingRules& rules,
                   const FitHooks& hooks, int32_t n_threads,
                   const LearnerChoice& learner) {
    const BoostParams& params = est.params;
    const TimeBudget budget(rules.time_limit);
    SquaredErrorLoss loss({y, train.n, y_val, val.m}, train.weights, params.learning_rate);

    RegressorModel model;
    model.n_features = train.d;
    model.learning_rate = params.learning_rate;
    model.base_score = loss.base_scores()[0];
    EarlyStopping stopping(rules.early_stopping_rounds);
    GainRecord gains(hooks, train.d);
    run_boosting(params, train, val, loss, budget, hooks, n_threads, learner, model.trees, stopping,
                 gains);
    commit_fit(est, model, stopping, 1, gains);
}

}  // namespace vantrel
