/*
 * Combines the stopping rules of one iteration into a single answer.
 */
#include "iteration_end.h"

namespace vantrel {

bool ends_training(int32_t it, bool validating, double loss, EarlyStopping& stopping,
                   const TimeBudget& budget, const FitHooks& hooks) {
    bool stop = validating && stopping.record(it, loss);
    stop = stop || budget.expired();
    // Runs even when stop is already true, so the hook also sees the final iteration.
    if (hooks.after_iteration && !hooks.after_iteration(it, loss)) stop = true;
    return stop;
}

}  // namespace vantrel
