// Test helper: how far a generator has advanced.
#pragma once

#include <cstdint>

#include "core/random.h"

namespace vantrel {

// Outputs rng has taken since it was in the state of start, searched up to limit; -1 if more.
inline int64_t outputs_taken(Mt19937 start, const Mt19937& rng, int64_t limit) {
    Mt19937 probe = rng;
    const uint64_t next[3] = {probe(), probe(), probe()};
    for (int64_t taken = 0; taken <= limit; ++taken) {
        Mt19937 look = start;
        if (look() == next[0] && look() == next[1] && look() == next[2]) return taken;
        start();
    }
    return -1;
}

}  // namespace vantrel
