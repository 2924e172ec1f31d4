// The exact split search: at every node the SEFR hyperplane and, as the split mode asks, the
// axis-aligned thresholds, over the node's rows sorted exactly by each feature.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/threads/thread_pool.h"
#include "feature_orders.h"
#include "gain_credit.h"
#include "node_prep.h"
#include "node_stats.h"
#include "sefr_split.h"
#include "split_finder.h"
#include "split_rules.h"

namespace vantrel {

class ExactSplitFinder final : public SplitFinder {
public:
    // X is row-major with n rows and d features and must outlive the finder, as must the pool
    // its work runs on. Feature orders are sorted here once for the fit, for the modes with an
    // axis search.
    ExactSplitFinder(const double* X, int32_t n, int32_t d, const SplitRules& rules,
                     ThreadPool& pool);

    void start_tree(const NewtonStats& stats, const std::vector<int32_t>& rows) override;
    NodeTotals open_node(const GrowingNode& node) override;
    bool find_split(const GrowingNode& node, Mt19937& rng, FoundSplit& split) override;
    void credit_gain(const FoundSplit& split, std::vector<double>& feature_gains) override;
    void divide(const GrowingNode& parent, const GrowingNode& left, const GrowingNode& right,
                bool children_searched) override;

private:
    // Whether the mode chose a split for the prepared node, with coef_ and proj_ set to it.
    bool choose_hyperplane(const NodeView& node, Mt19937& rng, FoundSplit& split);

    const double* X_;
    int32_t d_;
    SplitRules rules_;
    ThreadPool& pool_;

    // The tree being grown.
    NewtonStats tree_stats_;
    std::unique_ptr<FeatureOrders> orders_;  // only for modes with an axis search
    std::vector<RowProducts> products_;       // per training row, for the axis scans
    std::vector<SortedRows> sorted_;          // per tree node, with feature orders
    std::vector<uint8_t> row_left_;           // per training row: side of the division

    // The node being processed.
    GrowingNode node_{};
    NodeStats stats_;
    NodeTotals totals_;
    NodePrep prep_;
    std::vector<double> coef_;
    std::vector<double> proj_;  // per position of the node
    SefrScratch sefr_;  // its scan workspace serves the axis search too, which runs after it
    int32_t axis_feature_ = -1;  // of the split found, when it is axis-aligned
    GainCredit credit_;          // for the importances, when they are asked for
};

}  // namespace vantrel
