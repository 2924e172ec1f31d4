// The nodes of a tree whose rows are spread over shards, for the coordinator's TreeGrower: each
// node's sums and histogram here, its rows and their partition on the shards. A step is a whole
// level, and each of its requests carries every node of the level (one message per shard).
#pragma once

#include <cstdint>
#include <vector>

#include "core/learner/hist/binned_matrix.h"
#include "core/learner/hist/feature_draws.h"
#include "core/learner/hist/hist_gain_credit.h"
#include "core/learner/hist/hist_sefr.h"
#include "core/learner/hist/histogram.h"
#include "core/learner/hist/quantised_stats.h"
#include "core/learner/node_host.h"
#include "core/learner/split_rules.h"
#include "shard_link.h"

namespace vantrel {

class ShardedNodes final : public NodeHost {
public:
    // bins are the shards' (without rows). The link and the bins must outlive the object.
    ShardedNodes(ShardLink& link, const BinnedMatrix& bins, const SplitRules& rules);

    // A new tree for column k of the scores: the shards quantise its statistics and send the
    // root's sums.
    void start_tree(int32_t k);

    bool grows_by_level() const override { return true; }
    void open(const std::vector<NodeTask>& step, std::vector<OpenNode>& out) override;
    void find_splits(const std::vector<NodeTask>& nodes, Mt19937& rng,
                     std::vector<HostSplit>& out) override;
    void divide(std::vector<Division>& divisions) override;
    void make_leaf(const NodeTask&, double) override {}

private:
    // A node of the step being searched and the split chosen for it: feature -1 for the SEFR
    // hyperplane.
    struct Search {
        bool found = false;
        NodeRanges ranges;
        std::vector<double> coef;
        int32_t feature = -1;
        double threshold = 0.0;
        double gain = 0.0;
        BinSums left;  // the scan's sums of the rows going left
    };

    std::vector<BinSums>& histogram(int32_t node);
    void drop(int32_t node) {
        if (std::size_t(node) < hists_.size()) hists_[node] = {};
    }

    ShardLink& link_;
    const BinnedMatrix& bins_;
    SplitRules rules_;
    int32_t d_;
    FeatureDraws draws_;
    QuantisedStats quant_;                     // the scales alone
    std::vector<BinSums> totals_;              // per node
    std::vector<std::vector<BinSums>> hists_;  // per node, while it may still be searched
    std::vector<Search> searches_;             // per node of the step searched last
    std::vector<int32_t> search_of_;           // per node: its place in searches_
    std::vector<HeldTerms> held_;              // per division: the importances' held terms
};

}  // namespace vantrel
