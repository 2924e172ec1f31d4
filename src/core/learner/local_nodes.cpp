#include "local_nodes.h"

#include <algorithm>
#include <cstddef>

#include "core/kernels/leaf_scores.h"
#include "core/kernels/vector_kernel.h"
#include "core/threads/grains.h"
#include "split_record.h"

namespace vantrel {

LocalNodes::LocalNodes(SplitFinder& finder, const SplitRules& rules, ThreadPool& pool)
    : finder_(finder), rules_(rules), pool_(pool) {}

void LocalNodes::start_tree(const NewtonStats& stats, const std::vector<int32_t>& rows) {
    partition_.reset(rows);
    start_partitioned(stats);
}

void LocalNodes::start_tree(const NewtonStats& stats, int32_t n) {
    partition_.reset(n, pool_);
    start_partitioned(stats);
}

void LocalNodes::start_partitioned(const NewtonStats& stats) {
    const std::vector<int32_t>& rows = partition_.all_rows();
    if (goes_left_.size() < rows.size()) goes_left_.resize(rows.size());
    tree_rows_ = static_cast<int32_t>(rows.size());
    ranges_.assign(1, Range{0, tree_rows_});
    leaves_.clear();
    finder_.start_tree(stats, rows);
    routes_as_prediction_ = finder_.routes_as_prediction();
}

GrowingNode LocalNodes::growing(const NodeTask& node) const {
    const Range r = ranges_[node.node];
    return GrowingNode{node.node, node.depth, node.path, partition_.rows(r.start), r.n};
}

void LocalNodes::open(const std::vector<NodeTask>& step, std::vector<OpenNode>& out) {
    out.resize(step.size());
    for (std::size_t i = 0; i < step.size(); ++i) {
        const GrowingNode node = growing(step[i]);
        // A node without rows is not opened: it stays a leaf of value 0.
        out[i] = OpenNode{node.n, node.n > 0 ? finder_.open_node(node) : NodeTotals{}};
    }
}

void LocalNodes::find_splits(const std::vector<NodeTask>& nodes, Mt19937& rng,
                             std::vector<HostSplit>& out) {
    out.resize(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const bool found = finder_.find_split(growing(nodes[i]), rng, split_);
        out[i] = HostSplit{found, split_.coef, split_.threshold, split_.gain};
    }
}

namespace {

// Marks the sides of positions [begin, end), returning how many go left. Its own function, so
// that the bounds and pointers are locals: a byte stored may alias anything, and the loop
// would otherwise read them again (and divide for the chunk's end) at every position.
VANTREL_VECTOR_KERNEL
int32_t mark_range(double threshold, const double* proj, int64_t begin, int64_t end,
                   uint8_t* goes_left) {
    int32_t count = 0;
    for (int64_t i = begin; i < end; ++i) {
        const uint8_t left = threshold >= proj[i] ? 1 : 0;
        goes_left[i] = left;
        count += left;
    }
    return count;
}

}  // namespace

int32_t LocalNodes::mark_sides(const GrowingNode& node) {
    // At most the threshold goes left; a projection that is not a number goes right.
    const Chunks chunks(node.n, kRowGrain, pass_tasks(pool_));
    std::vector<int32_t> lefts(chunks.count);
    pool_.run(chunks.count, [&](int32_t c) {
        lefts[c] = mark_range(split_.threshold, split_.proj, chunks.begin(c), chunks.end(c),
                              goes_left_.data());
    });
    int32_t n_left = 0;
    for (const int32_t count : lefts) n_left += count;
    return n_left;
}

void LocalNodes::divide(std::vector<Division>& divisions) {
    for (Division& division : divisions) {
        const GrowingNode node = growing(division.node);
        const int32_t n_left = mark_sides(node);
        division.kept = children_kept(rules_, n_left, node.n);
        if (!division.kept) continue;
        if (division.credit) finder_.credit_gain(split_, *division.credit);
        // Prediction's z = proj + bias <= 0 is proj <= threshold only when bias is -threshold.
        routes_as_prediction_ =
            routes_as_prediction_ && split_bias(split_.threshold) == -split_.threshold;

        const Range parent = ranges_[node.node];
        partition_.split(parent.start, node.n, goes_left_.data(), pool_);
        const int32_t right_id = division.left + 1;
        if (ranges_.size() <= std::size_t(right_id)) ranges_.resize(right_id + 1);
        ranges_[division.left] = Range{parent.start, n_left};
        ranges_[right_id] = Range{parent.start + n_left, node.n - n_left};
        const int32_t depth = node.depth + 1;
        const GrowingNode left{division.left, depth, child_path(node.path, false),
                               partition_.rows(parent.start), n_left};
        const GrowingNode right{right_id, depth, child_path(node.path, true),
                                partition_.rows(parent.start + n_left), node.n - n_left};
        finder_.divide(node, left, right, division.children_searched);
    }
}

void LocalNodes::make_leaf(const NodeTask& task, double value) {
    const Range r = ranges_[task.node];
    if (r.n > 0) leaves_.push_back(Leaf{r.start, r.n, value});
}

bool LocalNodes::add_leaf_values(double factor, double* scores, int32_t stride) {
    if (!routes_as_prediction_) return false;
    // The leaves' ranges, in partition order, must tile the tree's rows.
    std::sort(leaves_.begin(), leaves_.end(),
              [](const Leaf& a, const Leaf& b) { return a.start < b.start; });
    int32_t covered = 0;
    for (const Leaf& leaf : leaves_) {
        if (leaf.start != covered) return false;
        covered += leaf.n;
    }
    if (covered != tree_rows_) return false;
    const int32_t* rows = partition_.rows(0);
    parallel_for(pool_, tree_rows_, kRowGrain, [&](int64_t b, int64_t e) {
        // The first leaf that ends after b.
        auto leaf = std::upper_bound(leaves_.begin(), leaves_.end(), b,
                                     [](int64_t i, const Leaf& l) { return i < l.start + l.n; });
        for (int64_t i = b; i < e; ++leaf) {
            const int64_t end = std::min<int64_t>(e, int64_t(leaf->start) + leaf->n);
            add_leaf_value(factor, leaf->value, rows, i, end, scores, stride);
            i = end;
        }
    });
    return true;
}

}  // namespace vantrel
