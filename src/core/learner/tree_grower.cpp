#include "tree_grower.h"

#include "leaf_value.h"
#include "split_record.h"

namespace vantrel {

Tree TreeGrower::grow(NodeHost& host, Mt19937& rng, const Poll& poll,
                      std::vector<double>* feature_gains) {
    const bool by_level = host.grows_by_level();
    nodes_.assign(1, TreeNode{});
    pending_.assign(1, NodeTask{0, 0, kRootPath});
    while (!pending_.empty()) {
        check(poll);
        step(host, rng, by_level, feature_gains);
    }
    return numbered(by_level ? feature_gains : nullptr);
}

void TreeGrower::make_leaf(NodeHost& host, const NodeTask& node, const NodeTotals& totals) {
    TreeNode& leaf = nodes_[node.node];
    vantrel::make_leaf(leaf, totals, rules_);
    host.make_leaf(node, leaf.value);
}

void TreeGrower::step(NodeHost& host, Mt19937& rng, bool by_level,
                      std::vector<double>* feature_gains) {
    step_.clear();
    if (by_level) {
        step_.swap(pending_);
    } else {
        step_.push_back(pending_.back());
        pending_.pop_back();
    }
    host.open(step_, opened_);
    searched_.clear();
    searched_at_.clear();
    for (int32_t i = 0; i < static_cast<int32_t>(step_.size()); ++i) {
        const int64_t n = opened_[i].count;
        if (n == 0) continue;  // stays the new node: a leaf of value 0
        if (n < rules_.min_samples_split || step_[i].depth >= rules_.max_depth) {
            make_leaf(host, step_[i], opened_[i].totals);
        } else {
            searched_.push_back(step_[i]);
            searched_at_.push_back(i);
        }
    }
    if (searched_.empty()) return;
    host.find_splits(searched_, rng, found_);

    divisions_.clear();
    divided_at_.clear();
    // Every node of the step has an id below the count so far; the credits point into gains_.
    if (feature_gains && by_level && gains_.size() < nodes_.size()) gains_.resize(nodes_.size());
    for (std::size_t s = 0; s < searched_.size(); ++s) {
        const NodeTask& node = searched_[s];
        const HostSplit& split = found_[s];
        if (!split.found) {
            make_leaf(host, node, opened_[searched_at_[s]].totals);
            continue;
        }
        // The split's record; it reverts to a leaf unless the host keeps the division.
        TreeNode& parent = nodes_[node.node];
        parent.coef.assign(split.coef, split.coef + d_);
        parent.bias = split_bias(split.threshold);
        const int32_t left = static_cast<int32_t>(nodes_.size());
        nodes_.resize(nodes_.size() + 2);
        std::vector<double>* credit = feature_gains;
        if (feature_gains && by_level) {
            gains_[node.node].assign(d_, 0.0);
            credit = &gains_[node.node];
        }
        Division division;
        division.node = node;
        division.count = opened_[searched_at_[s]].count;
        division.left = left;
        // Children at the depth limit become leaves without a search.
        division.children_searched = node.depth + 1 < rules_.max_depth;
        division.credit = credit;
        divisions_.push_back(division);
        divided_at_.push_back(searched_at_[s]);
    }
    if (divisions_.empty()) return;
    host.divide(divisions_);

    for (std::size_t k = 0; k < divisions_.size(); ++k) {
        const Division& division = divisions_[k];
        const NodeTask& node = division.node;
        if (!division.kept) {
            nodes_[node.node].coef.clear();
            nodes_[node.node].bias = 0.0;
            make_leaf(host, node, opened_[divided_at_[k]].totals);
            continue;
        }
        TreeNode& parent = nodes_[node.node];
        parent.is_leaf = false;
        parent.left = division.left;
        parent.right = division.left + 1;
        const NodeTask left{division.left, node.depth + 1, child_path(node.path, false)};
        const NodeTask right{division.left + 1, node.depth + 1, child_path(node.path, true)};
        if (by_level) {
            pending_.push_back(left);
            pending_.push_back(right);
        } else {
            // Right below left on the stack: the whole left subtree is grown first.
            pending_.push_back(right);
            pending_.push_back(left);
        }
    }
}

Tree TreeGrower::numbered(std::vector<double>* level_gains) {
    // The ids in the order a depth-first grower, left subtree first, would have given them;
    // it meets the splits in the same order, so the gains of a tree grown by level are added
    // in it.
    Tree tree;
    tree.root = 0;
    tree.nodes.emplace_back();
    struct Placed {
        int32_t id;
        int32_t at;
    };
    std::vector<Placed> stack{{0, 0}};
    grown_ids_.assign(1, 0);
    while (!stack.empty()) {
        const Placed p = stack.back();
        stack.pop_back();
        const TreeNode& node = nodes_[p.id];
        tree.nodes[p.at] = node;
        if (node.is_leaf) continue;
        if (level_gains) {
            const std::vector<double>& shares = gains_[p.id];
            for (int32_t j = 0; j < d_; ++j) (*level_gains)[j] += shares[j];
        }
        const int32_t first = static_cast<int32_t>(tree.nodes.size());
        tree.nodes[p.at].left = first;
        tree.nodes[p.at].right = first + 1;
        tree.nodes.emplace_back();
        tree.nodes.emplace_back();
        grown_ids_.push_back(node.left);
        grown_ids_.push_back(node.right);
        stack.push_back({node.right, first + 1});
        stack.push_back({node.left, first});
    }
    return tree;
}

}  // namespace vantrel
