/*
 * Compares the time since construction with the limit; the negated test also catches a
 * not-a-number limit.
 */
#include "time_budget.h"

namespace vantrel {

bool TimeBudget::expired() const {
    if (!(limit_ > 0.0)) return false;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start_);
    return static_cast<double>(elapsed.count()) / 1e9 >= limit_;
}

}  // namespace vantrel
