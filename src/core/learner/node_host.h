// The boundary between the tree grower and where a tree's nodes live. The grower owns the
// order of the nodes, the tests that make a node a leaf and the tree's records; a NodeHost holds
// the nodes' rows and sums (in this process, or spread over shards), and finds and applies their
// splits, one node a step or a whole level at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "core/random.h"
#include "newton_stats.h"

namespace vantrel {

// The root's path; a child's is child_path of its parent's. A path names a node by where it
// is in the tree, whatever order the nodes are grown in.
constexpr uint64_t kRootPath = 1;

// Mixed, so that deep paths stay distinct where a shift would overflow.
inline uint64_t child_path(uint64_t parent, bool right) {
    return mix64(parent * 2 + (right ? 1 : 0));
}

// A node of the tree being grown: its id (the root's is 0; ids are the grower's, not the
// finished tree's), its depth (the root's is 0) and its path.
struct NodeTask {
    int32_t node;
    int32_t depth;
    uint64_t path;
};

// An open node's row count and the sums its leaf value comes from.
struct OpenNode {
    int64_t count = 0;
    NodeTotals totals;
};

// The split a host found for a node: rows whose proj (coef . x) is at most threshold go left.
// coef (d entries) stays valid until the host's next call.
struct HostSplit {
    bool found = false;
    const double* coef = nullptr;
    double threshold = 0.0;
    double gain = 0.0;
};

// A found split for the host to apply: the node's rows go to children left and left + 1, which
// are searched unless at the depth limit. The host sets kept, false when rounding left a child
// too small for the rules (the node then stays a leaf), and adds a kept split's gain to credit
// when it is given.
struct Division {
    NodeTask node;
    int64_t count = 0;
    int32_t left = 0;
    bool children_searched = false;
    std::vector<double>* credit = nullptr;
    bool kept = false;
};

class NodeHost {
public:
    virtual ~NodeHost() = default;

    // Whether a step may be a whole level, its nodes left to right: the host's splits do not
    // depend on the order nodes are grown in. Otherwise each step is one node, depth-first.
    virtual bool grows_by_level() const = 0;

    // The sums of the step's nodes, which the grower opens once each.
    virtual void open(const std::vector<NodeTask>& step, std::vector<OpenNode>& out) = 0;

    // The best split of each of the nodes (open, and past the grower's size and depth tests),
    // found false for a leaf; the fit's generator is advanced as the split mode says.
    virtual void find_splits(const std::vector<NodeTask>& nodes, Mt19937& rng,
                             std::vector<HostSplit>& out) = 0;

    // Applies the found splits, as described at Division.
    virtual void divide(std::vector<Division>& divisions) = 0;

    // The node is a leaf of the value.
    virtual void make_leaf(const NodeTask& node, double value) = 0;
};

}  // namespace vantrel
