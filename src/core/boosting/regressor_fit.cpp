/*
 * Builds the squared-error loss and an empty model around its base score, then leaves the
 * iterations and the commit to boost_and_commit.
 */
#include "regressor_fit.h"

#include "boosting_loop.h"
#include "losses.h"

namespace vantrel {

void fit_regressor(VantrelRegressorCore& est, const TrainingSet& train, const double* y,
                   const ValidationRows& val, const double* y_val, const FitSettings& settings) {
    const BoostParams& params = est.params;
    // The clock starts here, so computing the base score already counts against the limit.
    const TimeBudget budget(settings.rules.time_limit);
    SquaredErrorLoss loss({y, train.n, y_val, val.m}, train.weights, params.learning_rate);

    RegressorModel model;
    model.n_features = train.d;
    model.learning_rate = params.learning_rate;
    model.base_score = loss.base_scores()[0];
    boost_and_commit(est, model, loss, BoostingRun{params, train, val, settings, budget});
}

}  // namespace vantrel
