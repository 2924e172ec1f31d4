#include "tree_grower.h"

#include "core/threads/grains.h"
#include "leaf_value.h"
#include "split_record.h"

namespace vantrel {

TreeGrower::TreeGrower(SplitFinder& finder, int32_t n, int32_t d, const SplitRules& rules,
                       ThreadPool& pool)
    : finder_(finder), d_(d), rules_(rules), pool_(pool), row_left_(n), leaf_value_(n) {}

Tree TreeGrower::grow(const NewtonStats& stats, const std::vector<int32_t>& rows, Mt19937& rng,
                      const Poll& poll, std::vector<double>* feature_gains) {
    partition_.reset(rows);
    if (goes_left_.size() < rows.size()) goes_left_.resize(rows.size());
    finder_.start_tree(stats, rows);
    routes_as_prediction_ = finder_.routes_as_prediction();

    Tree tree;
    tree.nodes.emplace_back();
    tree.root = 0;
    stack_.clear();
    stack_.push_back(WorkItem{0, static_cast<int32_t>(rows.size()), 0, 0});
    while (!stack_.empty()) {
        const WorkItem item = stack_.back();
        stack_.pop_back();
        check(poll);
        process(item, tree, rng, feature_gains);
    }
    return tree;
}

int32_t TreeGrower::mark_sides(const GrowingNode& node, const FoundSplit& split) {
    // At most the threshold goes left; a projection that is not a number goes right.
    const Chunks chunks(node.n, kRowGrain, pool_.size());
    std::vector<int32_t> lefts(chunks.count);
    pool_.run(chunks.count, [&](int32_t c) {
        int32_t count = 0;
        for (int64_t i = chunks.begin(c); i < chunks.end(c); ++i) {
            const uint8_t left = split.threshold >= split.proj[i] ? 1 : 0;
            goes_left_[i] = left;
            row_left_[node.rows[i]] = left;
            count += left;
        }
        lefts[c] = count;
    });
    int32_t n_left = 0;
    for (const int32_t count : lefts) n_left += count;
    return n_left;
}

void TreeGrower::make_leaf(const GrowingNode& node, TreeNode& leaf, const NodeTotals& totals) {
    vantrel::make_leaf(leaf, totals, rules_);
    if (!routes_as_prediction_) return;
    const double value = leaf.value;
    parallel_for(pool_, node.n, kRowGrain, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) leaf_value_[node.rows[i]] = value;
    });
}

void TreeGrower::process(const WorkItem& item, Tree& tree, Mt19937& rng,
                         std::vector<double>* feature_gains) {
    const int32_t n = item.end - item.start;
    if (n == 0) return;  // stays the new node: a leaf of value 0

    const GrowingNode node{item.node, item.depth, partition_.rows(item.start), n};
    const NodeTotals totals = finder_.open_node(node);
    FoundSplit split;
    if (n < rules_.min_samples_split || item.depth >= rules_.max_depth ||
        !finder_.find_split(node, rng, split)) {
        make_leaf(node, tree.nodes[item.node], totals);
        return;
    }
    const int32_t n_left = mark_sides(node, split);
    // Rounding of the midpoint or not-a-number projections can leave a child too small.
    const int32_t n_right = n - n_left;
    if (n_left < rules_.min_samples_leaf || n_right < rules_.min_samples_leaf || n_left == 0 ||
        n_right == 0) {
        make_leaf(node, tree.nodes[item.node], totals);
        return;
    }

    if (feature_gains) finder_.credit_gain(split, *feature_gains);
    const int32_t first_child = static_cast<int32_t>(tree.nodes.size());
    TreeNode& parent = tree.nodes[item.node];
    parent.is_leaf = false;
    parent.coef.assign(split.coef, split.coef + d_);
    parent.bias = split_bias(split.threshold);
    // Prediction's z = proj + bias <= 0 is proj <= threshold only when bias is -threshold.
    routes_as_prediction_ = routes_as_prediction_ && parent.bias == -split.threshold;
    parent.left = first_child;
    parent.right = first_child + 1;
    tree.nodes.emplace_back();
    tree.nodes.emplace_back();

    partition_.split(item.start, n, goes_left_.data(), pool_);
    const int32_t middle = item.start + n_left;
    const GrowingNode left{first_child, item.depth + 1, partition_.rows(item.start), n_left};
    const GrowingNode right{first_child + 1, item.depth + 1, partition_.rows(middle), n_right};
    // Children at the depth limit become leaves without a search.
    finder_.divide(node, left, right, row_left_.data(), item.depth + 1 < rules_.max_depth);
    // Right below left on the stack: the whole left subtree is grown first.
    stack_.push_back(WorkItem{middle, item.end, item.depth + 1, first_child + 1});
    stack_.push_back(WorkItem{item.start, middle, item.depth + 1, first_child});
}

}  // namespace vantrel
