// How one fit runs beside its data.
#pragma once

#include <cstdint>

#include "core/call_hooks.h"
#include "core/learner/learner_choice.h"

namespace vantrel {

struct StoppingRules {
    int32_t early_stopping_rounds = 0;
    double time_limit = 0.0;
};

// When the fit stops, the caller's hooks, its threads (the calling one included; every count
// gives the same model) and the split search of its trees.
struct FitSettings {
    StoppingRules rules;
    FitHooks hooks;
    int32_t n_threads = 1;
    LearnerChoice learner;
};

}  // namespace vantrel
