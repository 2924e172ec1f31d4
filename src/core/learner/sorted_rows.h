// Where a node finds its rows sorted by each feature.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel {

// Feature f's n rows of the node start at base + f * stride + start, ascending by value,
// equal values in node order, not-a-number values last.
struct SortedRows {
    const int32_t* base;
    std::size_t stride;
    std::size_t start;
    const int32_t* feature(int32_t f) const { return base + std::size_t(f) * stride + start; }
};

}  // namespace vantrel
