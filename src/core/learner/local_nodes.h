// The nodes of a tree grown in this process: the tree's rows in a row partition, whose ranges
// are the nodes, and a SplitFinder over them, one node a step, depth-first (the finder keeps
// the state of the node it opened last). Keeps its working memory from tree to tree.
#pragma once

#include <cstdint>
#include <vector>

#include "core/threads/thread_pool.h"
#include "newton_stats.h"
#include "node_host.h"
#include "row_partition.h"
#include "split_finder.h"
#include "split_rules.h"

namespace vantrel {

class LocalNodes final : public NodeHost {
public:
    // The finder and the pool must outlive the object.
    LocalNodes(SplitFinder& finder, const SplitRules& rules, ThreadPool& pool);

    // A new tree over rows (training-row indices, in the order that fixes ties and sums), with
    // stats indexed by them.
    void start_tree(const NewtonStats& stats, const std::vector<int32_t>& rows);
    // A new tree over every training row 0 .. n - 1 in order, with no list of them to pass.
    void start_tree(const NewtonStats& stats, int32_t n);

    // After a tree whose rows were divided exactly as prediction divides them (the finder
    // routes as prediction and no split's bias was clamped): adds factor times the value of
    // each of the tree's rows' leaves to scores[row * stride], one fma a row, and returns true.
    // Otherwise returns false and adds nothing.
    bool add_leaf_values(double factor, double* scores, int32_t stride);

    bool grows_by_level() const override { return false; }
    void open(const std::vector<NodeTask>& step, std::vector<OpenNode>& out) override;
    void find_splits(const std::vector<NodeTask>& nodes, Mt19937& rng,
                     std::vector<HostSplit>& out) override;
    void divide(std::vector<Division>& divisions) override;
    void make_leaf(const NodeTask& node, double value) override;

private:
    // The rest of a tree's start, once the partition holds its rows.
    void start_partitioned(const NewtonStats& stats);
    GrowingNode growing(const NodeTask& node) const;
    // How many of the node's positions go left of split_, with goes_left_ set.
    int32_t mark_sides(const GrowingNode& node);

    SplitFinder& finder_;
    SplitRules rules_;
    ThreadPool& pool_;
    RowPartition partition_;
    struct Range {
        int32_t start;
        int32_t n;
    };
    std::vector<Range> ranges_;       // per node id: its range of the partition
    FoundSplit split_;                // of the node searched last
    std::vector<uint8_t> goes_left_;  // per position of the node being split
    struct Leaf {
        int32_t start;  // its range of the partition
        int32_t n;
        double value;
    };
    std::vector<Leaf> leaves_;  // of the tree, as they were made
    int32_t tree_rows_ = 0;
    bool routes_as_prediction_ = false;
};

}  // namespace vantrel
