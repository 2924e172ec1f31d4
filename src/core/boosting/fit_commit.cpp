/*
 * Reserves room for a fit's trees, capped at 4096 however many are expected.
 */
#include "fit_commit.h"

#include <algorithm>
#include <cstddef>

namespace vantrel {

void reserve_trees(std::vector<Tree>& trees, int64_t count) {
    constexpr int64_t kMaxReserved = 4096;
    trees.reserve(static_cast<std::size_t>(std::min(count, kMaxReserved)));
}

}  // namespace vantrel
