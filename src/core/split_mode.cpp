/*
 * Converts between the names of the split modes and their codes. Parsing rejects an unknown name,
 * while naming accepts any code.
 */
#include "split_mode.h"

#include <stdexcept>

namespace vantrel {

SplitMode parse_split_mode(const std::string& text) {
    static const struct {
        const char* name;
        SplitMode mode;
    } names[] = {
        {"sefr_only", SplitMode::sefr_only},
        {"axis_fallback", SplitMode::axis_fallback},
        {"hybrid_sampled", SplitMode::hybrid_sampled},
        {"hybrid", SplitMode::hybrid},
    };
    for (const auto& entry : names) {
        if (text == entry.name) return entry.mode;
    }
    throw std::invalid_argument(
        "split_mode must be one of sefr_only, axis_fallback, hybrid_sampled, hybrid");
}

const char* split_mode_name(int32_t code) {
    switch (code) {
        // These literals repeat the enum's values, so a new mode needs a case here as well as an
        // entry in the parser's table.
        case 0: return "sefr_only";
        case 1: return "axis_fallback";
        case 3: return "hybrid";
        default: return "hybrid_sampled";
    }
}

}  // namespace vantrel
