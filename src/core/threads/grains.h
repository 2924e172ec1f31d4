// Items per chunk below which a parallel loop of training stays on the calling thread, by the
// work each item costs: the cheaper the item, the more of them pay for handing a chunk over.
// Chunk boundaries never change a result, only which thread computes it.
#pragma once

#include <cstdint>

namespace vantrel {

// Loops of a few operations per row: the losses' statistics, a node's gathers, weights and
// partition tests, the gains of a threshold scan.
constexpr int64_t kRowGrain = 4096;
// Loops of one operation per feature per row (the SEFR class sums and projections), and the
// passes of the sort, each touching a row's key several times.
constexpr int64_t kSefrGrain = 2048;
constexpr int64_t kSortGrain = 2048;
// Copies and stable divisions of row indices, the cheapest items.
constexpr int64_t kIndexGrain = 8192;

}  // namespace vantrel
