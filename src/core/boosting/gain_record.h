// Per-tree split gains per feature, kept only when the caller asked for feature gains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/call_hooks.h"

namespace vantrel {

class GainRecord {
public:
    GainRecord(const FitHooks& hooks, int32_t d) : hooks_(hooks), d_(d) {}

    // The buffer the next tree adds its gains to; null when none are recorded.
    std::vector<double>* next_tree();

    // Hands the caller the sums over the first `trees` trees, in tree order.
    void report(std::size_t trees) const;

private:
    const FitHooks& hooks_;
    int32_t d_;
    std::vector<std::vector<double>> per_tree_;
};

}  // namespace vantrel
