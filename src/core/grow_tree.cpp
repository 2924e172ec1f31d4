#include "grow_tree.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <optional>
#include <utility>

#include "axis_search.h"
#include "node_prep.h"
#include "sefr_split.h"
#include "split_policy.h"

namespace vantrel {

void make_leaf(TreeNode& node, const NodeStats& stats, double reg_lambda, bool is_regression) {
    double wg = 0.0;
    double wh = 0.0;
    for (std::size_t i = 0; i < stats.g.size(); ++i) {
        wg = std::fma(stats.w[i], stats.g[i], wg);
        // With h = 1 the regression denominator is the plain sum of the weights.
        wh = is_regression ? wh + stats.w[i] : std::fma(stats.w[i], stats.h[i], wh);
    }
    double value = wg / ((wh + reg_lambda) + 1e-10);
    if (!is_regression) {
        value = value < 20 ? value : 20;
        value = value > -20 ? value : -20;
    }
    node.is_leaf = true;
    node.value = value;
}

double split_bias(double threshold) {
    const double b = threshold > -1e6 ? -threshold : 1e6;
    return b > -1e6 ? b : -1e6;
}

void share_split_gain(double gain, const std::vector<double>& coef,
                      const std::vector<double>& feature_min,
                      const std::vector<double>& feature_max, std::vector<double>& feature_gains) {
    std::vector<double> share(coef.size());
    double total = 0.0;
    for (std::size_t j = 0; j < coef.size(); ++j) {
        share[j] = std::fabs(coef[j]) * (coef[j] != 0.0 ? feature_max[j] - feature_min[j] : 0.0);
        total += share[j];
    }
    if (!(total > 0.0 && std::isfinite(total))) {
        total = 0.0;
        for (std::size_t j = 0; j < coef.size(); ++j) total += share[j] = std::fabs(coef[j]);
    }
    if (!(total > 0.0 && std::isfinite(total))) return;
    for (std::size_t j = 0; j < coef.size(); ++j) feature_gains[j] += gain * (share[j] / total);
}

namespace {

// The split a node's mode chose: its threshold on the projections and its gain.
struct ChosenSplit {
    double threshold;
    double gain;
};

bool has_both_signs(const std::vector<double>& g) {
    bool any_positive = false;
    bool any_negative = false;
    for (const double gi : g) {
        any_positive = any_positive || gi > 0;
        any_negative = any_negative || gi < 0;
    }
    return any_positive && any_negative;
}

// The inputs shared by every node of one tree.
struct Grower {
    const double* X;
    int32_t d;
    const double* g;
    const double* p;
    const double* w;
    int32_t max_depth;
    int32_t min_samples_leaf;
    double reg_lambda;
    int32_t min_samples_split;
    bool is_regression;
    SplitMode split_mode;
    Mt19937& rng;
    std::vector<double>* feature_gains;

    // Finishes the item's node as a leaf or a split; a split pushes its two children.
    void process(WorkItem item, Tree& tree, std::vector<WorkItem>& stack) const;

    // The split the mode chooses for a prepared node, with coef (d zeros on entry) and proj
    // (one zero per row) set to the chosen hyperplane; empty for a leaf.
    std::optional<ChosenSplit> choose_hyperplane(const NodeStats& stats, const NodePrep& prep,
                                            const std::vector<int32_t>& rows,
                                            std::vector<double>& coef,
                                            std::vector<double>& proj) const;
};

std::optional<ChosenSplit> Grower::choose_hyperplane(const NodeStats& stats, const NodePrep& prep,
                                                const std::vector<int32_t>& rows,
                                                std::vector<double>& coef,
                                                std::vector<double>& proj) const {
    SplitCandidate sefr;
    if (d > 0 && prep.any_informative) {
        sefr = sefr_split(stats, prep, X, d, rows, reg_lambda, min_samples_leaf, coef, proj);
    }
    SplitCandidate axis;
    const AxisScope scope = axis_scope(split_mode, sefr);
    if (scope != AxisScope::none) {
        std::vector<int32_t> features;
        if (scope == AxisScope::sampled_features) {
            features = draw_subset(d, feature_sample_size(d), rng);
        } else {
            features.resize(d);
            std::iota(features.begin(), features.end(), 0);
        }
        axis = axis_search(X, d, rows, stats, features, reg_lambda, min_samples_leaf);
    }
    switch (choose_split(split_mode, sefr, axis)) {
        case SplitChoice::leaf: return std::nullopt;
        case SplitChoice::sefr: return ChosenSplit{sefr.threshold, sefr.gain};
        case SplitChoice::axis: break;
    }
    std::fill(coef.begin(), coef.end(), 0.0);
    coef[axis.feature] = 1.0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        proj[i] = X[std::ptrdiff_t(rows[i]) * d + axis.feature];
    }
    return ChosenSplit{axis.threshold, axis.gain};
}

void Grower::process(WorkItem item, Tree& tree, std::vector<WorkItem>& stack) const {
    const std::vector<int32_t>& rows = item.rows;
    const int64_t n = static_cast<int64_t>(rows.size());
    if (n == 0) return;  // stays the new node: a leaf of value 0

    const NodeStats stats = gather_node_stats(g, p, w, rows, is_regression);
    auto leaf = [&] { make_leaf(tree.nodes[item.node], stats, reg_lambda, is_regression); };
    // Gradients of one sign give SEFR no two classes, so no mode splits such a node.
    if (n < min_samples_split || item.depth >= max_depth || !has_both_signs(stats.g)) {
        leaf();
        return;
    }
    const std::optional<NodePrep> prep = prepare_node(stats, X, d, rows);
    if (!prep) {
        leaf();
        return;
    }
    std::vector<double> coef(d, 0.0);
    std::vector<double> proj(rows.size(), 0.0);
    const std::optional<ChosenSplit> split = choose_hyperplane(stats, *prep, rows, coef, proj);
    if (!split) {
        leaf();
        return;
    }

    // At most the threshold goes left; a projection that is not a number goes right.
    std::vector<int32_t> left_rows;
    std::vector<int32_t> right_rows;
    left_rows.reserve(rows.size());
    right_rows.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        (split->threshold >= proj[i] ? left_rows : right_rows).push_back(rows[i]);
    }
    // Rounding of the midpoint or not-a-number projections can leave a child too small.
    const int64_t n_left = static_cast<int64_t>(left_rows.size());
    const int64_t n_right = static_cast<int64_t>(right_rows.size());
    if (n_left < min_samples_leaf || n_right < min_samples_leaf || n_left == 0 || n_right == 0) {
        leaf();
        return;
    }

    if (feature_gains) {
        share_split_gain(split->gain, coef, prep->feature_min, prep->feature_max, *feature_gains);
    }
    const int32_t first_child = static_cast<int32_t>(tree.nodes.size());
    TreeNode& node = tree.nodes[item.node];
    node.is_leaf = false;
    node.coef = std::move(coef);
    node.bias = split_bias(split->threshold);
    node.left = first_child;
    node.right = first_child + 1;
    tree.nodes.emplace_back();
    tree.nodes.emplace_back();
    // Right below left on the stack: the whole left subtree is grown first.
    stack.push_back(WorkItem{std::move(right_rows), item.depth + 1, first_child + 1});
    stack.push_back(WorkItem{std::move(left_rows), item.depth + 1, first_child});
}

}  // namespace

Tree grow_tree(const double* X, int32_t d, const double* g, const double* p, const double* w,
               const std::vector<int32_t>& rows, int32_t max_depth, int32_t min_samples_leaf,
               double reg_lambda, int32_t min_samples_split, bool is_regression,
               SplitMode split_mode, Mt19937& rng, const Poll& poll,
               std::vector<double>* feature_gains) {
    const Grower grower{X,         d,           g,           p,    w,
                        max_depth, min_samples_leaf, reg_lambda, min_samples_split,
                        is_regression, split_mode, rng, feature_gains};
    Tree tree;
    tree.nodes.emplace_back();
    tree.root = 0;
    std::vector<WorkItem> stack;
    stack.push_back(WorkItem{rows, 0, 0});
    while (!stack.empty()) {
        WorkItem item = std::move(stack.back());
        stack.pop_back();
        check(poll);
        grower.process(std::move(item), tree, stack);
    }
    return tree;
}

}  // namespace vantrel
