// How the tree learner chooses a node's split.
#pragma once

#include <cstdint>
#include <string>

namespace vantrel {

// Stored as its signed 32-bit code; the learner treats unknown codes like sefr_only.
enum class SplitMode : int32_t {
    sefr_only = 0,
    axis_fallback = 1,
    hybrid_sampled = 2,
    hybrid = 3,
};

// Exact, case-sensitive match of one of the four names; throws std::invalid_argument otherwise.
SplitMode parse_split_mode(const std::string& text);

// Name of a stored code; every code other than 0, 1 and 3 reads as "hybrid_sampled".
const char* split_mode_name(int32_t code);

}  // namespace vantrel
