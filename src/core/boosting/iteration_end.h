// The end of every boosting iteration.
#pragma once

#include <cstdint>

#include "core/call_hooks.h"
#include "early_stopping.h"
#include "time_budget.h"

namespace vantrel {

// In its fixed order: the validation loss (not a number and unrecorded when not validating)
// with early stopping, the time budget, then the caller's hook. True when training stops.
bool ends_training(int32_t it, bool validating, double loss, EarlyStopping& stopping,
                   const TimeBudget& budget, const FitHooks& hooks);

}  // namespace vantrel
