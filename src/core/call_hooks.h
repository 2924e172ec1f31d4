// Points where the caller of a long computation may watch or stop it. The bindings supply
// these; the core calls them at fixed places and knows nothing of what they do.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace vantrel {

// Called between trees, nodes or blocks of rows; throws to abandon the call (for a pending
// Ctrl-C). It may run caller code, so nothing caller-owned is trusted as an index after it.
using Poll = std::function<void()>;

inline void check(const Poll& poll) {
    if (poll) poll();
}

// The hooks of one fit; every member is optional.
struct FitHooks {
    Poll poll;
    // After each boosting iteration (counted from 1), with its validation loss (not a number
    // without a validation set); returning false ends training as the time budget does.
    std::function<bool(int32_t, double)> after_iteration;
    // When set, receives one entry per feature: the split gains of the kept trees, each
    // split's gain shared among the features it uses.
    std::vector<double>* feature_gains = nullptr;
};

}  // namespace vantrel
