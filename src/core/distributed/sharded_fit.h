// Histogram fits on rows spread over shards: the coordinator runs the boosting loop and grows
// every tree (node order, generator, split decisions) from what the shards send back, sums
// that do not depend on which shard holds which rows. The model is the one the in-process
// histogram learner fits on the rows in the order of their global indices.
#pragma once

#include <cstdint>

#include "core/boosting/fit_settings.h"
#include "core/estimators.h"
#include "shard_link.h"

namespace vantrel {

// The estimator's hyper-parameters drive the fit, with the settings' stopping rules, hooks and
// bins a feature (the coordinator's own work runs on one thread: the shards have theirs). The
// validation rows are the shards' validation blocks, when they have any.
void fit_sharded_regressor(VantrelRegressorCore& est, ShardLink& link,
                           const FitSettings& settings);
void fit_sharded_classifier(VantrelClassifierCore& est, ShardLink& link, int32_t n_classes,
                            const FitSettings& settings);

}  // namespace vantrel
