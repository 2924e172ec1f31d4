// The boundary between the tree grower and a split search. The grower owns the node queue,
// the row partition, leaf values and the tree records; a SplitFinder owns how a node's sums
// and best split are found, and whatever it keeps per node to find them.
#pragma once

#include <cstdint>
#include <vector>

#include "core/random.h"
#include "newton_stats.h"

namespace vantrel {

// A node being grown: its id in the tree being grown, its depth (the root's is 0), its path
// (node_host.h) and its n training rows in partition order.
struct GrowingNode {
    int32_t node;
    int32_t depth;
    uint64_t path;
    const int32_t* rows;
    int32_t n;
};

// A split found for a node: positions (of the node's rows) whose proj is at most threshold go
// left, the others (not-a-number included) right. proj is what the stored hyperplane compares
// (coef . x with the fused multiply-adds of prediction, or the feature's value for a one-hot
// coef), or a value on the same side of threshold. coef and proj stay valid until the
// finder's next call.
struct FoundSplit {
    const double* coef = nullptr;  // d coefficients
    const double* proj = nullptr;  // one per position
    double threshold = 0.0;
    double gain = 0.0;
};

class SplitFinder {
public:
    virtual ~SplitFinder() = default;

    // A new tree over rows (training-row indices, in the order that fixes ties and sums).
    virtual void start_tree(const NewtonStats& stats, const std::vector<int32_t>& rows) = 0;

    // The first call for every node with rows: its sums, from which the grower values a leaf.
    virtual NodeTotals open_node(const GrowingNode& node) = 0;

    // The best split of an open node that passed the grower's size and depth tests, or false
    // when the node is to be a leaf. The generator is advanced as the split mode says.
    virtual bool find_split(const GrowingNode& node, Mt19937& rng, FoundSplit& split) = 0;

    // Adds the gain of the split just found, which the grower keeps, to the features it uses.
    virtual void credit_gain(const FoundSplit& split, std::vector<double>& feature_gains) = 0;

    // The grower divided parent into left and right; children_searched is false when they are
    // at the depth limit and will only be opened.
    virtual void divide(const GrowingNode& parent, const GrowingNode& left,
                        const GrowingNode& right, bool children_searched) = 0;

    // Whether every proj is on the side of the threshold of the score prediction compares (so
    // that, with the stored bias equal to minus the threshold, each row goes where prediction
    // sends it), for any feature values.
    virtual bool routes_as_prediction() const { return false; }
};

}  // namespace vantrel
