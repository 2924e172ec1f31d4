// The tree learner of one fit: grows each boosting iteration's regression trees from the
// loss's Newton statistics, depth-first from a work stack, in working memory that it keeps
// from tree to tree. How a node's split is found is its SplitFinder's.
#pragma once

#include <cstdint>
#include <vector>

#include "core/call_hooks.h"
#include "core/random.h"
#include "core/threads/thread_pool.h"
#include "core/tree.h"
#include "newton_stats.h"
#include "row_partition.h"
#include "split_finder.h"
#include "split_rules.h"

namespace vantrel {

class TreeGrower {
public:
    // For n training rows of d features. The finder and the pool must outlive the grower.
    TreeGrower(SplitFinder& finder, int32_t n, int32_t d, const SplitRules& rules,
               ThreadPool& pool);

    // stats has one entry per training row and is indexed by the entries of rows. The returned
    // tree has root 0 and its nodes numbered depth-first, left subtree first. `poll` runs before
    // every node; when feature_gains (d entries) is given, every split adds its gain to it.
    Tree grow(const NewtonStats& stats, const std::vector<int32_t>& rows, Mt19937& rng,
              const Poll& poll = {}, std::vector<double>* feature_gains = nullptr);

    // After grow, per training row among its rows: the value of the leaf prediction takes
    // the row to, when the rows were divided exactly as prediction divides them (the finder
    // routes as prediction and no split's bias was clamped); null otherwise.
    const double* leaf_values() const {
        return routes_as_prediction_ ? leaf_value_.data() : nullptr;
    }

private:
    // A node waiting on the depth-first work stack: its range of the row partition.
    struct WorkItem {
        int32_t start;
        int32_t end;
        int32_t depth;
        int32_t node;
    };

    // Finishes the item's node as a leaf or a split; a split pushes its two children.
    void process(const WorkItem& item, Tree& tree, Mt19937& rng,
                 std::vector<double>* feature_gains);

    // The node becomes a leaf of totals' value, which its rows take in leaf_value_.
    void make_leaf(const GrowingNode& node, TreeNode& leaf, const NodeTotals& totals);

    // How many of the node's positions go left of the split, with goes_left_ and row_left_ set.
    int32_t mark_sides(const GrowingNode& node, const FoundSplit& split);

    SplitFinder& finder_;
    int32_t d_;
    SplitRules rules_;
    ThreadPool& pool_;
    std::vector<WorkItem> stack_;
    RowPartition partition_;
    std::vector<uint8_t> goes_left_;  // per position of the node being split
    std::vector<uint8_t> row_left_;   // per training row: side of the current split
    std::vector<double> leaf_value_;  // per training row: its leaf's value in the last tree
    bool routes_as_prediction_ = false;
};

}  // namespace vantrel
