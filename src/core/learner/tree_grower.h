// The tree learner of one fit: grows each regression tree from a NodeHost, which holds the
// nodes' rows and finds their splits, depth-first or a level at a time as the host allows, and
// keeps its working memory from tree to tree. The tree comes out the same either way: numbered
// depth-first, left subtree first, its gains credited in that order.
#pragma once

#include <cstdint>
#include <vector>

#include "core/call_hooks.h"
#include "core/random.h"
#include "core/tree.h"
#include "node_host.h"
#include "split_rules.h"

namespace vantrel {

class TreeGrower {
public:
    // For splits of d features.
    TreeGrower(int32_t d, const SplitRules& rules) : d_(d), rules_(rules) {}

    // A tree from the host's nodes, once the host has started it. The returned tree has root 0
    // and its nodes numbered depth-first, left subtree first. `poll` runs before every step;
    // when feature_gains (d entries) is given, every split adds its gain to it, in that order.
    Tree grow(NodeHost& host, Mt19937& rng, const Poll& poll = {},
              std::vector<double>* feature_gains = nullptr);

    // Per node of the tree grow returned last: the id the host knew it by.
    const std::vector<int32_t>& grown_ids() const { return grown_ids_; }

private:
    // Opens the step's nodes and makes each a leaf or a split, queueing the children.
    void step(NodeHost& host, Mt19937& rng, bool by_level, std::vector<double>* feature_gains);
    void make_leaf(NodeHost& host, const NodeTask& node, const NodeTotals& totals);
    // nodes_ as the finished tree, numbered depth-first; gains_ added to level_gains, when
    // given, in that order.
    Tree numbered(std::vector<double>* level_gains);

    int32_t d_;
    SplitRules rules_;
    std::vector<NodeTask> pending_;  // the work stack, or the next level in order
    std::vector<NodeTask> step_;
    std::vector<OpenNode> opened_;
    std::vector<NodeTask> searched_;
    std::vector<int32_t> searched_at_;  // per searched node: its place in the step
    std::vector<HostSplit> found_;
    std::vector<Division> divisions_;
    std::vector<int32_t> divided_at_;   // per division: its node's place in the step
    std::vector<TreeNode> nodes_;               // by the grower's ids
    std::vector<std::vector<double>> gains_;    // by id: a split's gain shares, grown by level
    std::vector<int32_t> grown_ids_;
};

}  // namespace vantrel
