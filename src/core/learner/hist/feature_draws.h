// The histogram learner's feature samples under hybrid_sampled, drawn so that they do not
// depend on the order its nodes are grown in (a sharded fit grows a level at a time): the root,
// when it reaches the split-mode step, draws one number from the fit's generator, and every
// node draws its sample from a generator of its own, seeded from that number and its path.
#pragma once

#include <cstdint>

#include "core/learner/node_host.h"
#include "core/random.h"
#include "core/split_mode.h"

namespace vantrel {

class FeatureDraws {
public:
    FeatureDraws(SplitMode mode, int32_t d) : draws_(mode == SplitMode::hybrid_sampled && d > 0) {}

    // The generator the split-mode step of the node at path draws from; rng (the fit's) itself
    // when the mode draws nothing.
    Mt19937& for_node(uint64_t path, Mt19937& rng) {
        if (!draws_) return rng;
        if (path == kRootPath) tree_ = static_cast<uint32_t>(rng());
        node_.seed(static_cast<uint32_t>(mix64(path ^ (uint64_t(tree_) << 32))));
        return node_;
    }

private:
    bool draws_;
    uint32_t tree_ = 0;
    Mt19937 node_;
};

}  // namespace vantrel
