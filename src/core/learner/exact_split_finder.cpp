/*
 * Searches one tree node at a time, keeping that node's state in members that later calls read.
 * start_tree sets the tree's statistics and root orders; open_node gathers a node's gradients and
 * totals, from which find_split tries a hyperplane and lets the split mode choose between it and
 * axis thresholds. credit_gain reads the same state, so it must run before the next open_node.
 * With an axis search, divide must have given a child its sorted rows before find_split reaches
 * it.
 */
#include "exact_split_finder.h"

#include <algorithm>
#include <cstddef>
#include <tuple>

#include "axis_search.h"
#include "core/threads/grains.h"
#include "row_weights.h"
#include "split_policy.h"

namespace vantrel {

namespace {

// Zero and not-a-number gradients count for neither sign, so {0, 2, 3} fails, as does an empty
// list.
bool has_both_signs(const std::vector<double>& g) {
    bool any_positive = false;
    bool any_negative = false;
    for (const double gi : g) {
        any_positive = any_positive || gi > 0;
        any_negative = any_negative || gi < 0;
    }
    return any_positive && any_negative;
}

// Modes that never search axis thresholds need no sorted rows.
bool searches_axis(SplitMode mode) {
    return mode == SplitMode::axis_fallback || mode == SplitMode::hybrid_sampled ||
           mode == SplitMode::hybrid;
}

}  // namespace

ExactSplitFinder::ExactSplitFinder(const double* X, int32_t n, int32_t d, const SplitRules& rules,
                                   ThreadPool& pool)
    : X_(X), d_(d), rules_(rules), pool_(pool), credit_(X, d, rules.reg_lambda, pool) {
    // In the other modes orders_ stays null, which later methods test to skip the work on sorted
    // rows.
    if (searches_axis(rules_.split_mode)) {
        orders_ = std::make_unique<FeatureOrders>(X, n, d, pool_);
        products_.resize(n);
        row_left_.resize(n);
    }
    coef_.resize(d);
}

void ExactSplitFinder::start_tree(const NewtonStats& stats, const std::vector<int32_t>& rows) {
    tree_stats_ = stats;
    if (proj_.size() < rows.size()) proj_.resize(rows.size());
    sorted_.assign(1, SortedRows{nullptr, 0, 0});
    if (!orders_) return;
    const int32_t m = static_cast<int32_t>(rows.size());
    parallel_for(pool_, m, kRowGrain, [&](int64_t b, int64_t e) {
        with_weights(stats.w, [&](auto w) {
            for (int64_t k = b; k < e; ++k) {
                const int32_t r = rows[k];
                const double h = stats.constant_hessian ? 1.0 : stats.h[r];
                // Indexed by training row, not by position; rows outside this tree keep older
                // values, so only the tree's own rows may be read.
                products_[r] = RowProducts{w[r] * stats.g[r], w[r] * h};
            }
        });
    });
    sorted_[0] = orders_->root(rows);
}

NodeTotals ExactSplitFinder::open_node(const GrowingNode& node) {
    node_ = node;
    gather_node_stats(tree_stats_, node.rows, node.n, stats_, pool_);
    totals_ = node_totals(stats_);
    return totals_;
}

bool ExactSplitFinder::find_split(const GrowingNode& node, Mt19937& rng, FoundSplit& split) {
    // Gradients of one sign give SEFR no two classes, so no mode splits such a node.
    if (!has_both_signs(stats_.g) || !prepare_node(stats_, prep_, pool_)) return false;
    const SortedRows sorted = orders_ ? sorted_[node.node] : SortedRows{nullptr, 0, 0};
    if (orders_) {
        sorted_ranges(X_, d_, sorted, node.n, prep_);
    } else {
        scan_ranges(X_, d_, node.rows, node.n, prep_);
    }
    const NodeView view{X_,     d_,    node.rows, node.n, sorted, products_.data(),
                        stats_, prep_, totals_};
    return choose_hyperplane(view, rng, split);
}

bool ExactSplitFinder::choose_hyperplane(const NodeView& node, Mt19937& rng, FoundSplit& split) {
    // Clears the previous node's coefficients, since the hyperplane search below is skipped when
    // no feature is informative.
    std::fill(coef_.begin(), coef_.end(), 0.0);
    SplitCandidate sefr;
    if (d_ > 0 && prep_.any_informative) {
        sefr = sefr_split(node, rules_, coef_.data(), proj_.data(), sefr_, pool_);
    }
    SplitCandidate chosen;
    const SplitChoice choice = mode_split(
        rules_.split_mode, d_, sefr, rng,
        [&](const std::vector<int32_t>& features) {
            return axis_search(node, features, rules_, sefr_.scan, pool_);
        },
        chosen);
    if (choice == SplitChoice::leaf) return false;
    if (choice == SplitChoice::axis) {
        // An axis split is expressed as a hyperplane too: with d_ = 3 and feature 1 chosen, coef_
        // becomes 0, 1, 0 and proj_ holds each row's raw value of feature 1.
        std::fill(coef_.begin(), coef_.end(), 0.0);
        coef_[chosen.feature] = 1.0;
        const int32_t* rows = node.rows;
        parallel_for(pool_, node.n, kRowGrain, [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i) {
                proj_[i] = X_[std::ptrdiff_t(rows[i]) * d_ + chosen.feature];
            }
        });
    }
    // The split points into coef_ and proj_, so it holds only until the next search overwrites
    // them.
    split = FoundSplit{coef_.data(), proj_.data(), chosen.threshold, chosen.gain};
    axis_feature_ = choice == SplitChoice::axis ? chosen.feature : -1;
    return true;
}

void ExactSplitFinder::credit_gain(const FoundSplit& split, std::vector<double>& feature_gains) {
    // Set by the last successful find_split, so the split passed in must be that one.
    if (axis_feature_ >= 0) {
        feature_gains[axis_feature_] += split.gain;
    } else {
        credit_.add(stats_, totals_, node_.rows, node_.n, split, feature_gains);
    }
}

void ExactSplitFinder::divide(const GrowingNode& parent, const GrowingNode& left,
                              const GrowingNode& right, bool children_searched) {
    if (!orders_ || !children_searched) return;
    // The feature orders are divided by row: each of the parent's rows marked with its side.
    for (const GrowingNode* child : {&left, &right}) {
        // Marks from earlier divisions stay on other rows, which is harmless because the split
        // below looks up only the parent's rows.
        const uint8_t side = child == &left ? 1 : 0;
        const int32_t* rows = child->rows;
        parallel_for(pool_, child->n, kRowGrain, [&](int64_t b, int64_t e) {
            for (int64_t k = b; k < e; ++k) row_left_[rows[k]] = side;
        });
    }
    // Sized from the right child alone, which relies on the left child having the lower number:
    // right.node 4 gives at least 5 entries.
    sorted_.resize(std::max<std::size_t>(sorted_.size(), std::size_t(right.node) + 1));
    std::tie(sorted_[left.node], sorted_[right.node]) =
        orders_->split(sorted_[parent.node], parent.n, left.n, row_left_.data());
}

}  // namespace vantrel
