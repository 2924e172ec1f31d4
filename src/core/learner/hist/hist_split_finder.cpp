/*
 * Grows a tree's splits node by node from histograms of quantised gradient statistics. After
 * start_tree, each node goes through open_node, which sets its totals, then find_split, then
 * optionally credit_gain, then divide if it is split; each step reads what the one before left in
 * members such as totals_, split_left_, searched_ and node_. Histograms live in reusable slots
 * that node_slot_ maps from node numbers, and a divided node's slot passes to its larger child or
 * back to the free list.
 */
#include "hist_split_finder.h"

#include <algorithm>
#include <cstddef>
#include <numeric>

#include "core/learner/split_policy.h"
#include "core/threads/grains.h"
#include "hist_axis.h"
#include "hist_gain_credit.h"

namespace vantrel {

// Members are initialised in the order the class declares them, so bins_ must be declared before
// sparse_ and extremes_, which read it. The bin extremes are computed only when no sparse rows
// were made, as choose passes them on only then.
HistSplitFinder::HistSplitFinder(const double* X, int32_t n, int32_t d, int32_t max_bins,
                                 uint32_t seed, const SplitRules& rules, ThreadPool& pool)
    : X_(X),
      d_(d),
      rules_(rules),
      pool_(pool),
      bins_(X, n, d, max_bins, seed, pool),
      sparse_(sparse_rows(X, n, d, bins_, pool)),
      extremes_(sparse_.empty() ? bin_extremes(X, n, d, bins_, pool) : BinExtremes{}),
      draws_(rules.split_mode, d) {
    quant_.g.resize(n);
    quant_.h.resize(n);
    coef_.resize(d);
    // The keys depend on a row's index alone, so one set serves every tree.
    append_row_keys(0, n, row_keys_);
}

void HistSplitFinder::start_tree(const NewtonStats& stats, const std::vector<int32_t>& rows) {
    const int32_t m = static_cast<int32_t>(rows.size());
    quantise(stats.g, stats.constant_hessian ? nullptr : stats.h, stats.w, rows.data(), m,
             quant_, pool_);
    // The buffers only grow, and always together, so checking proj_ covers radius_ too.
    if (proj_.size() < rows.size()) {
        proj_.resize(rows.size());
        radius_.resize(rows.size());
    }
    // Every slot is free again at once, whatever the last tree left in use; the memory is kept.
    free_slots_.resize(slots_.size());
    std::iota(free_slots_.begin(), free_slots_.end(), 0);
    node_slot_.assign(1, -1);
    known_totals_.clear();
    searched_ = -1;
}

NodeTotals HistSplitFinder::open_node(const GrowingNode& node) {
    // A node searched but not divided became a leaf: its histogram is done with.
    if (searched_ >= 0) release(searched_);
    searched_ = -1;
    // The partition is the split's comparison, so its sums are the scan's. The root's are those
    // of its histogram, built here for its search: each feature's bins hold every row once.
    const bool known = node.node < static_cast<int32_t>(known_totals_.size()) &&
                       known_totals_[node.node].count >= 0;
    // A divided node's children have their totals from divide; a count of -1 marks an entry never
    // filled.
    if (known) {
        totals_ = known_totals_[node.node];
    } else if (d_ > 0) {
        const BinSums* hist = histogram(node);
        totals_ = BinSums{};
        for (int32_t b = bins_.offset(0); b < bins_.offset(1); ++b) totals_.add(hist[b]);
    } else {
        totals_ = sum_rows(quant_, node.rows, node.n, pool_);
    }
    return NodeTotals{quant_.g_value(totals_.g()), quant_.h_value(totals_.h)};
}

// A reused slot still holds its old sums. Growing slots_ must leave the data of existing slots in
// place, because divide takes a pointer to the parent's before the smaller child's slot is added.
int32_t HistSplitFinder::take_slot() {
    if (free_slots_.empty()) {
        slots_.emplace_back(bins_.total_bins());
        return static_cast<int32_t>(slots_.size()) - 1;
    }
    const int32_t slot = free_slots_.back();
    free_slots_.pop_back();
    return slot;
}

// Clearing the entry makes a second release of the same node do nothing, so a slot cannot enter
// the free list twice.
void HistSplitFinder::release(int32_t node) {
    if (node < static_cast<int32_t>(node_slot_.size()) && node_slot_[node] >= 0) {
        free_slots_.push_back(node_slot_[node]);
        node_slot_[node] = -1;
    }
}

// Builds the node's histogram on the first call and returns the same one afterwards; parent has an
// effect only on the call that builds.
BinSums* HistSplitFinder::histogram(const GrowingNode& node, BinSums* parent) {
    if (node_slot_.size() <= std::size_t(node.node)) node_slot_.resize(node.node + 1, -1);
    if (node_slot_[node.node] < 0) {
        const int32_t slot = take_slot();
        BinSums* hist = slots_[slot].data();
        build_histogram(node_rows(), bins_, quant_, node.rows, node.n, hist, scratch_, pool_,
                        parent);
        node_slot_[node.node] = slot;
    }
    return slots_[node_slot_[node.node]].data();
}

bool HistSplitFinder::find_split(const GrowingNode& node, Mt19937& rng, FoundSplit& split) {
    // Gradients of one sign give SEFR no two classes, so no mode splits such a node; nor one
    // whose gradient mass is negligible.
    if (!(totals_.g_pos > 0 && totals_.g_neg < 0)) return false;
    // Since g_neg is negative, the difference is the total absolute mass: sums of 3 and -2 give 5.
    if (!(quant_.g_value(totals_.g_pos - totals_.g_neg) > 1e-15)) return false;
    searched_ = node.node;
    // Kept for credit_gain, which is given the split but not its node.
    node_ = node;
    const BinSums* hist = histogram(node);
    node_ranges(bins_, hist, ranges_);
    return choose(node, hist, rng, split);
}

bool HistSplitFinder::choose(const GrowingNode& node, const BinSums* hist, Mt19937& rng,
                             FoundSplit& split) {
    std::fill(coef_.begin(), coef_.end(), 0.0);
    SplitCandidate sefr;
    BinSums sefr_left;
    if (d_ > 0 && ranges_.any_informative) {
        hist_sefr_coefficients(bins_, hist, ranges_, coef_.data());
        // Up to this many rows the cut is searched on the projections themselves; above it, on a
        // histogram of them.
        if (totals_.count <= kExactThresholdRows) {
            project_node(node_rows(), node.rows, node.n, coef_.data(), proj_.data(), pool_);
            projected_.clear();
            gather_projections(proj_.data(), node.rows, node.n, quant_, projected_);
            sefr = exact_threshold(projected_, totals_, quant_, rules_.reg_lambda,
                                   rules_.min_samples_leaf, exact_, sefr_left);
        } else {
            ValueRange range;
            const bool from_codes = threshold_projections(
                node_rows(), bins_, sparse_.empty() ? &extremes_ : nullptr, coef_.data(),
                node.rows, node.n, terms_, proj_.data(), radius_.data(), range, pool_);
            sefr = projection_threshold(proj_.data(), node.rows, node.n, range, totals_, quant_,
                                        rules_.reg_lambda, rules_.min_samples_leaf, projection_,
                                        pool_, sefr_left);
            if (from_codes && sefr.gain > 0) {
                // The cut's sums are its histogram's, whose rows near the threshold may go the
                // other way once their exact projections are known: the split is scored by
                // where its rows go.
                const BinSums moved =
                    exact_near_threshold(X_, d_, coef_.data(), node.rows, node.n, sefr.threshold,
                                         radius_.data(), quant_, proj_.data(), pool_);
                settle_cut(moved, totals_, quant_, rules_.reg_lambda, rules_.min_samples_leaf,
                           sefr, sefr_left);
            }
        }
    }
    SplitCandidate chosen;
    // An axis search leaves its left sums in split_left_, while the hyperplane's wait in sefr_left
    // until it is known to be the choice.
    const SplitChoice choice = mode_split(
        rules_.split_mode, d_, sefr, draws_.for_node(node.path, rng),
        [&](const std::vector<int32_t>& features) {
            return hist_axis_search(bins_, hist, totals_, quant_, features.data(),
                                    static_cast<int32_t>(features.size()), rules_.reg_lambda,
                                    rules_.min_samples_leaf, split_left_);
        },
        chosen);
    if (choice == SplitChoice::leaf) return false;
    // The split points into coef_ and proj_, so it holds only until the next search; the axis case
    // below refills the same buffers after the pointers are taken.
    split = FoundSplit{coef_.data(), proj_.data(), chosen.threshold, chosen.gain};
    if (choice == SplitChoice::sefr) {
        split_left_ = sefr_left;
        return true;
    }
    const int32_t f = chosen.feature;
    std::fill(coef_.begin(), coef_.end(), 0.0);
    // An axis split is a hyperplane with one unit coefficient: feature 2 of 4 gives 0, 0, 1, 0.
    coef_[f] = 1.0;
    axis_projection(bins_, node.rows, node.n, f, proj_.data(), pool_);
    return true;
}

// Must run after a successful find_split and before divide, which resets searched_ and gives the
// node's histogram away.
void HistSplitFinder::credit_gain(const FoundSplit& split, std::vector<double>& feature_gains) {
    held_terms(bins_, slots_[node_slot_[searched_]].data(), coef_.data(), held_);
    // With a single term there is nothing to share, so it takes the whole gain and no rows are
    // read.
    if (held_.used.size() == 1) {
        feature_gains[held_.used[0]] += split.gain;
        return;
    }
    const CreditSample sample = credit_sample(totals_, node_.path);
    moved_sums(node_rows(), node_.rows, node_.n, split.proj, split.threshold, quant_, held_,
               row_keys_.data(), sample, moved_, pool_);
    credit_held_terms(split.gain, totals_, split_left_, moved_, sample, quant_, rules_.reg_lambda,
                      held_, feature_gains);
}

// Expects totals_ and split_left_ still to be the parent's, and left.node to be below right.node,
// as the tables are sized by the right child's number.
void HistSplitFinder::divide(const GrowingNode& parent, const GrowingNode& left,
                             const GrowingNode& right, bool children_searched) {
    searched_ = -1;
    BinSums unknown;
    unknown.count = -1;
    // Dividing node 0 into 1 and 2 grows an empty table to three entries, and entry 0 stays
    // unknown.
    known_totals_.resize(std::max<std::size_t>(known_totals_.size(), std::size_t(right.node) + 1),
                         unknown);
    known_totals_[left.node] = split_left_;
    // Integer sums make the subtraction exact: 100 rows less 40 on the left leaves 60.
    BinSums right_totals = totals_;
    right_totals.subtract(split_left_);
    known_totals_[right.node] = right_totals;
    if (!children_searched) {
        release(parent.node);
        return;
    }
    // The smaller child is built from its rows; the larger is the parent minus it, in place.
    const bool left_smaller = left.n <= right.n;
    const GrowingNode& small = left_smaller ? left : right;
    const GrowingNode& large = left_smaller ? right : left;
    node_slot_.resize(std::max<std::size_t>(node_slot_.size(), std::size_t(right.node) + 1), -1);
    const int32_t parent_slot = node_slot_[parent.node];
    // The slot changes owner without passing through the free list, so the larger child alone
    // refers to it.
    node_slot_[parent.node] = -1;
    node_slot_[large.node] = parent_slot;
    // The smaller child must have no slot yet: otherwise nothing would be built or subtracted, and
    // the larger child would keep the parent's sums.
    histogram(small, slots_[parent_slot].data());
}

}  // namespace vantrel
