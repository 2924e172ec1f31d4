#include "tree_grower.h"

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <tuple>

#include "axis_search.h"
#include "leaf_value.h"
#include "split_policy.h"
#include "split_record.h"

namespace vantrel {

namespace {

bool has_both_signs(const std::vector<double>& g) {
    bool any_positive = false;
    bool any_negative = false;
    for (const double gi : g) {
        any_positive = any_positive || gi > 0;
        any_negative = any_negative || gi < 0;
    }
    return any_positive && any_negative;
}

// Rows per chunk below which a loop over a node's rows stays on the calling thread.
constexpr int64_t kGrain = 4096;

// Modes that never search axis thresholds need no sorted rows.
bool searches_axis(SplitMode mode) {
    return mode == SplitMode::axis_fallback || mode == SplitMode::hybrid_sampled ||
           mode == SplitMode::hybrid;
}

}  // namespace

TreeGrower::TreeGrower(const double* X, int32_t n, int32_t d, const BoostParams& params,
                       bool is_regression, ThreadPool& pool)
    : X_(X),
      pool_(pool),
      d_(d),
      max_depth_(params.max_depth),
      min_samples_leaf_(params.min_samples_leaf),
      reg_lambda_(params.reg_lambda),
      min_samples_split_(params.min_samples_split),
      is_regression_(is_regression),
      split_mode_(params.split_mode),
      credit_(X, d, params.reg_lambda, pool) {
    if (searches_axis(split_mode_)) {
        orders_ = std::make_unique<FeatureOrders>(X, n, d, pool_);
        products_.resize(n);
    }
    row_left_.resize(n);
    coef_.resize(d);
}

Tree TreeGrower::grow(const double* g, const double* p, const double* w,
                      const std::vector<int32_t>& rows, Mt19937& rng, const Poll& poll,
                      std::vector<double>* feature_gains) {
    g_ = g;
    p_ = p;
    w_ = w;
    partition_.reset(rows);
    const int32_t m = static_cast<int32_t>(rows.size());
    if (proj_.size() < rows.size()) {
        proj_.resize(m);
        goes_left_.resize(m);
    }
    SortedRows root{nullptr, 0, 0};
    if (orders_) {
        parallel_for(pool_, m, kGrain, [&](int64_t b, int64_t e) {
            for (int64_t k = b; k < e; ++k) {
                const int32_t r = rows[k];
                const double h = is_regression_ ? 1.0 : std::max((1.0 - p[r]) * p[r], 1e-10);
                products_[r] = RowProducts{w[r] * g[r], w[r] * h};
            }
        });
        root = orders_->root(rows);
    }

    Tree tree;
    tree.nodes.emplace_back();
    tree.root = 0;
    stack_.clear();
    stack_.push_back(WorkItem{0, m, 0, 0, root});
    while (!stack_.empty()) {
        const WorkItem item = stack_.back();
        stack_.pop_back();
        check(poll);
        process(item, tree, rng, feature_gains);
    }
    return tree;
}

bool TreeGrower::choose_hyperplane(const WorkItem& item, const NodeTotals& totals, Mt19937& rng,
                                   ChosenSplit& chosen) {
    const int32_t n = item.end - item.start;
    const int32_t* rows = partition_.rows(item.start);
    std::fill(coef_.begin(), coef_.end(), 0.0);
    SplitCandidate sefr;
    if (d_ > 0 && prep_.any_informative) {
        sefr = sefr_split(stats_, prep_, X_, d_, rows, n, reg_lambda_, min_samples_leaf_,
                          coef_.data(), proj_.data(), sefr_, pool_);
    }
    SplitCandidate axis;
    const AxisScope scope = axis_scope(split_mode_, sefr);
    if (scope != AxisScope::none) {
        std::vector<int32_t> features;
        if (scope == AxisScope::sampled_features) {
            features = draw_subset(d_, feature_sample_size(d_), rng);
        } else {
            features.resize(d_);
            std::iota(features.begin(), features.end(), 0);
        }
        axis = axis_search(X_, d_, item.sorted, n, products_.data(),
                           features.data(), static_cast<int32_t>(features.size()), totals,
                           reg_lambda_, min_samples_leaf_, sefr_.scan, pool_);
    }
    switch (choose_split(split_mode_, sefr, axis)) {
        case SplitChoice::leaf: return false;
        case SplitChoice::sefr: chosen = ChosenSplit{sefr.threshold, sefr.gain, -1}; return true;
        case SplitChoice::axis: break;
    }
    std::fill(coef_.begin(), coef_.end(), 0.0);
    coef_[axis.feature] = 1.0;
    parallel_for(pool_, n, kGrain, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) proj_[i] = X_[std::ptrdiff_t(rows[i]) * d_ + axis.feature];
    });
    chosen = ChosenSplit{axis.threshold, axis.gain, axis.feature};
    return true;
}

void TreeGrower::process(const WorkItem& item, Tree& tree, Mt19937& rng,
                         std::vector<double>* feature_gains) {
    const int32_t n = item.end - item.start;
    if (n == 0) return;  // stays the new node: a leaf of value 0

    const int32_t* rows = partition_.rows(item.start);
    gather_node_stats(g_, p_, w_, rows, n, is_regression_, stats_, pool_);
    const NodeTotals totals = node_totals(stats_);
    auto leaf = [&] { make_leaf(tree.nodes[item.node], totals, reg_lambda_, is_regression_); };
    // Gradients of one sign give SEFR no two classes, so no mode splits such a node.
    if (n < min_samples_split_ || item.depth >= max_depth_ || !has_both_signs(stats_.g) ||
        !prepare_node(stats_, prep_, pool_)) {
        leaf();
        return;
    }
    if (orders_) {
        sorted_ranges(X_, d_, item.sorted, n, prep_);
    } else {
        scan_ranges(X_, d_, rows, n, prep_);
    }
    ChosenSplit split;
    if (!choose_hyperplane(item, totals, rng, split)) {
        leaf();
        return;
    }

    // At most the threshold goes left; a projection that is not a number goes right.
    const Chunks chunks(n, kGrain, pool_.size());
    std::vector<int32_t> lefts(chunks.count);
    pool_.run(chunks.count, [&](int32_t c) {
        int32_t count = 0;
        for (int64_t i = chunks.begin(c); i < chunks.end(c); ++i) {
            const uint8_t left = split.threshold >= proj_[i] ? 1 : 0;
            goes_left_[i] = left;
            row_left_[rows[i]] = left;
            count += left;
        }
        lefts[c] = count;
    });
    int32_t n_left = 0;
    for (const int32_t count : lefts) n_left += count;
    // Rounding of the midpoint or not-a-number projections can leave a child too small.
    const int32_t n_right = n - n_left;
    if (n_left < min_samples_leaf_ || n_right < min_samples_leaf_ || n_left == 0 ||
        n_right == 0) {
        leaf();
        return;
    }

    if (feature_gains && split.axis_feature >= 0) {
        (*feature_gains)[split.axis_feature] += split.gain;
    } else if (feature_gains) {
        const ObliqueSplit oblique{coef_.data(), proj_.data(), goes_left_.data(),
                                   split.threshold, split.gain};
        credit_.add(stats_, totals, rows, n, oblique, *feature_gains);
    }
    const int32_t first_child = static_cast<int32_t>(tree.nodes.size());
    TreeNode& node = tree.nodes[item.node];
    node.is_leaf = false;
    node.coef = coef_;
    node.bias = split_bias(split.threshold);
    node.left = first_child;
    node.right = first_child + 1;
    tree.nodes.emplace_back();
    tree.nodes.emplace_back();

    partition_.split(item.start, n, goes_left_.data(), pool_);
    // Children at the depth limit become leaves without a search.
    SortedRows left_sorted = item.sorted;
    SortedRows right_sorted = item.sorted;
    if (orders_ && item.depth + 1 < max_depth_) {
        std::tie(left_sorted, right_sorted) =
            orders_->split(item.sorted, n, n_left, row_left_.data());
    }
    const int32_t middle = item.start + n_left;
    // Right below left on the stack: the whole left subtree is grown first.
    stack_.push_back(WorkItem{middle, item.end, item.depth + 1, first_child + 1, right_sorted});
    stack_.push_back(WorkItem{item.start, middle, item.depth + 1, first_child, left_sorted});
}

}  // namespace vantrel
