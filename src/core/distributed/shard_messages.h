// What a sharded fit's coordinator asks of its shards, and the records that travel both ways.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/learner/hist/feature_bins.h"
#include "core/tree.h"
#include "wire.h"

namespace vantrel {

// The first byte of every request. The node steps (project, projection_bins, projections,
// split) carry every node of a level at once, and their replies follow the order of the
// request's nodes.
enum class ShardOp : uint8_t {
    describe = 1,      // -> the shard's blocks
    sample,            // n_total, seed -> the bin sample's values of each feature
    bins,              // each feature's bins -> the rows coded; their listed entries, extremes
    base_terms,        // block, sums -> the base-score sums continued over the block
    start,             // base scores -> every row's scores set to them
    iteration,         // n_total, subsample, generator state -> the iteration's rows
    stats,             // column -> its Newton statistics' extremes over the tree's rows
    quantise,          // extremes, whether the root is searched -> the root's sums [histogram]
    project,           // nodes, their coefficients -> the range of each node's projections
    projection_bins,   // nodes, their ranges and bin counts -> each node's projection histogram
    split,             // ShardSplits -> the rows left of each, the histograms asked for
    add_tree,          // column, factor, tree, the ids its nodes were grown as -> scores updated
    validation_terms,  // block, sum -> the validation loss's sum continued over the block
    projections,       // small nodes, their coefficients -> each node's projections, with
                       // their rows' statistics: a count per node, then the rows
    extremes,          // whether to project from the codes, all rows' extremes -> kept
    settle,            // nodes, thresholds -> the correction of each cut's left sums
};

// A split of a node into children left and left + 1 (numbered in the order the coordinator
// made them): the rows whose feature's value, or (feature -1) projection, is at most the
// threshold go left; histogram_of is the child whose histogram to send, or -1.
struct ShardSplit {
    double threshold = 0.0;
    int32_t node = 0;
    int32_t feature = -1;
    int32_t left = 0;
    int32_t histogram_of = -1;
};

// A block of consecutive rows: its first row's global index and its row count.
struct ShardBlock {
    int64_t offset = 0;
    int32_t rows = 0;
};

void put_bins(WireWriter& w, const std::vector<FeatureBins>& bins);
std::vector<FeatureBins> get_bins(WireReader& r);

void put_tree(WireWriter& w, const Tree& tree);
Tree get_tree(WireReader& r, int32_t d);

}  // namespace vantrel
