// What a sharded fit's coordinator asks of its shards, and the records that travel both ways.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/learner/hist/feature_bins.h"
#include "core/tree.h"
#include "wire.h"

namespace vantrel {

// The first byte of every request.
enum class ShardOp : uint8_t {
    describe = 1,      // -> the shard's blocks
    sample,            // n_total, seed -> the bin sample's values of each feature
    bins,              // each feature's bins -> the rows coded
    base_terms,        // block, sums -> the base-score sums continued over the block
    start,             // base scores -> every row's scores set to them
    iteration,         // n_total, subsample, generator state -> the iteration's rows
    stats,             // column -> its Newton statistics' extremes over the tree's rows
    quantise,          // extremes -> the root's sums
    histogram,         // node -> its histogram
    project,           // node, coefficients -> the range of its projections
    projection_bins,   // node, range -> the histogram of its projections
    split,             // node, feature (-1: the projection), threshold, children, the child
                       // whose histogram to send (-1: none) -> rows left, that histogram
    add_tree,          // column, factor, tree -> scores updated
    validation_terms,  // block, sum -> the validation loss's sum continued over the block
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
