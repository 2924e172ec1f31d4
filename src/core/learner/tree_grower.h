// The tree learner of one fit: grows each boosting iteration's regression trees from
// per-row gradient statistics, in working memory that it keeps from tree to tree.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "axis_search.h"
#include "core/boost_params.h"
#include "core/call_hooks.h"
#include "core/random.h"
#include "core/threads/thread_pool.h"
#include "core/tree.h"
#include "feature_orders.h"
#include "node_prep.h"
#include "node_stats.h"
#include "row_partition.h"
#include "sefr_split.h"

namespace vantrel {

class TreeGrower {
public:
    // X is row-major with n rows and d features and must outlive the grower, as must the
    // pool its work runs on; of params the tree shape, the split mode and reg_lambda are used.
    TreeGrower(const double* X, int32_t n, int32_t d, const BoostParams& params,
               bool is_regression, ThreadPool& pool);

    // g, p and w have one entry per training row of X and are indexed by the entries of rows;
    // the generator is advanced only under hybrid_sampled. The returned tree has root 0 and its
    // nodes numbered depth-first, left subtree first. `poll` runs before every node; when
    // feature_gains (d entries) is given, every split adds its gain to it.
    Tree grow(const double* g, const double* p, const double* w, const std::vector<int32_t>& rows,
              Mt19937& rng, const Poll& poll = {}, std::vector<double>* feature_gains = nullptr);

private:
    // A node waiting on the depth-first work stack: its range of the row partition and its
    // rows sorted by each feature.
    struct WorkItem {
        int32_t start;
        int32_t end;
        int32_t depth;
        int32_t node;
        SortedRows sorted;
    };

    // The split a node's mode chose: its threshold on the projections and its gain.
    struct ChosenSplit {
        double threshold;
        double gain;
    };

    // Finishes the item's node as a leaf or a split; a split pushes its two children.
    void process(const WorkItem& item, Tree& tree, Mt19937& rng,
                 std::vector<double>* feature_gains);

    // Whether the mode chose a split for the prepared node, with coef_ and proj_ set to it.
    bool choose_hyperplane(const WorkItem& item, const NodeTotals& totals, Mt19937& rng,
                           ChosenSplit& chosen);

    const double* X_;
    ThreadPool& pool_;
    int32_t d_;
    int32_t max_depth_;
    int32_t min_samples_leaf_;
    double reg_lambda_;
    int32_t min_samples_split_;
    bool is_regression_;
    SplitMode split_mode_;

    // The tree being grown.
    const double* g_ = nullptr;
    const double* p_ = nullptr;
    const double* w_ = nullptr;
    std::vector<WorkItem> stack_;
    RowPartition partition_;
    std::unique_ptr<FeatureOrders> orders_;  // only for modes with an axis search
    std::vector<RowProducts> products_;       // per training row, for the axis scans
    std::vector<uint8_t> row_left_;           // per training row: side of the current split

    // The node being processed.
    NodeStats stats_;
    NodePrep prep_;
    std::vector<double> coef_;
    std::vector<double> proj_;
    std::vector<uint8_t> goes_left_;  // per position of the node
    SefrScratch sefr_;  // its scan workspace serves the axis search too, which runs after it
};

}  // namespace vantrel
