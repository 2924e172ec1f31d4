// The histogram split search: features binned once per fit, gradient statistics quantised per
// tree, and every node's SEFR hyperplane and axis thresholds found from integer histograms, so
// that every sum over rows is exact and the trees are the same for any thread count and any
// order or division of the rows.
#pragma once

#include <cstdint>
#include <vector>

#include "binned_matrix.h"
#include "exact_threshold.h"
#include "feature_draws.h"
#include "core/learner/split_finder.h"
#include "core/learner/split_rules.h"
#include "core/threads/thread_pool.h"
#include "hist_gain_credit.h"
#include "hist_sefr.h"
#include "histogram.h"
#include "node_passes.h"
#include "quantised_stats.h"
#include "sparse_rows.h"

namespace vantrel {

class HistSplitFinder final : public SplitFinder {
public:
    // X is row-major with n rows and d features and must outlive the finder, as must the pool;
    // it is binned here into at most max_bins bins a feature, from a sample drawn by seed.
    HistSplitFinder(const double* X, int32_t n, int32_t d, int32_t max_bins, uint32_t seed,
                    const SplitRules& rules, ThreadPool& pool);

    void start_tree(const NewtonStats& stats, const std::vector<int32_t>& rows) override;
    NodeTotals open_node(const GrowingNode& node) override;
    bool find_split(const GrowingNode& node, Mt19937& rng, FoundSplit& split) override;
    void credit_gain(const FoundSplit& split, std::vector<double>& feature_gains) override;
    void divide(const GrowingNode& parent, const GrowingNode& left, const GrowingNode& right,
                bool children_searched) override;
    // A proj from the codes is on the exact one's side (proven, or the exact one near the
    // threshold); a one-hot proj is the row's bin's value, not a number wherever another
    // feature would make prediction's dot product one.
    bool routes_as_prediction() const override { return true; }

private:
    // The histogram of a node, built from its rows unless its parent's division left one; a
    // histogram built is taken from parent when that is given.
    BinSums* histogram(const GrowingNode& node, BinSums* parent = nullptr);
    int32_t take_slot();
    void release(int32_t node);

    // Whether the mode chose a split, with coef_ and proj_ set to it.
    bool choose(const GrowingNode& node, const BinSums* hist, Mt19937& rng, FoundSplit& split);
    NodeRows node_rows() const { return {X_, d_, &sparse_}; }

    const double* X_;
    int32_t d_;
    SplitRules rules_;
    ThreadPool& pool_;
    BinnedMatrix bins_;
    SparseRows sparse_;  // empty unless X is mostly zeros
    BinExtremes extremes_;  // empty when sparse_ is not
    std::vector<uint8_t> row_keys_;  // per row of X: what the importances' samples go by
    FeatureDraws draws_;

    // The tree being grown.
    QuantisedStats quant_;
    std::vector<std::vector<BinSums>> slots_;  // the histogram pool
    std::vector<int32_t> free_slots_;
    std::vector<int32_t> node_slot_;  // per tree node: its histogram's slot, or -1
    int32_t searched_ = -1;           // the node searched last, until it is divided

    // Per tree node: the totals its parent's split found for it (count -1 when none).
    std::vector<BinSums> known_totals_;

    // The node being processed, and the sums of the left child of the split found for it.
    GrowingNode node_{};
    BinSums totals_;
    BinSums split_left_;
    NodeRanges ranges_;
    std::vector<double> coef_;
    std::vector<double> proj_;  // per position of the node
    std::vector<float> radius_;  // likewise, when proj_ came from the codes
    CodeTerms terms_;
    std::vector<BinSums> scratch_;
    ProjectionScratch projection_;
    std::vector<ProjectedRow> projected_;  // a small node's projections, to be sorted
    ExactThresholdScratch exact_;
    HeldTerms held_;              // for the importances, when they are asked for
    std::vector<int64_t> moved_;
};

}  // namespace vantrel
