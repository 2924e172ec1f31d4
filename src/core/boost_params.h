// The nine hyper-parameters of both estimators, in constructor order.
#pragma once

#include <cstdint>

#include "split_mode.h"

namespace vantrel {

// Values are stored as given; each is checked only where training uses it.
struct BoostParams {
    int32_t n_estimators = 100;
    double learning_rate = 0.1;
    int32_t max_depth = 3;
    int32_t min_samples_leaf = 10;
    int32_t min_samples_split = 2;
    double subsample = 1.0;
    SplitMode split_mode = SplitMode::hybrid_sampled;
    double reg_lambda = 0.0;
    uint32_t random_state = 0;
};

}  // namespace vantrel
