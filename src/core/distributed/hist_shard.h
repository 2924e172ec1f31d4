// One shard of a sharded histogram fit: some blocks of the training (and validation) rows,
// kept binned with their scores, statistics and tree partition across the coordinator's calls.
// It answers each request with sums over its rows (integer histograms, extremes, and the
// order-dependent sums of one block at a time) that add up to the whole data's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/boosting/losses.h"
#include "core/learner/hist/binned_matrix.h"
#include "core/learner/hist/hist_sefr.h"
#include "core/learner/hist/histogram.h"
#include "core/learner/hist/node_passes.h"
#include "core/learner/hist/quantised_stats.h"
#include "core/learner/hist/sparse_rows.h"
#include "core/learner/row_partition.h"
#include "core/predictor/forest_scorer.h"
#include "core/threads/thread_pool.h"
#include "shard_messages.h"

namespace vantrel {

// The rows of a shard: its training blocks one after another (X row-major with d features),
// with their targets (y for regression, labels for classification) and weights, and its
// validation blocks likewise.
struct ShardRows {
    int32_t d = 0;
    std::vector<ShardBlock> blocks;
    std::vector<double> X;
    std::vector<double> y;
    std::vector<int32_t> labels;
    std::vector<double> w;
    std::vector<ShardBlock> val_blocks;
    std::vector<double> X_val;
    std::vector<double> y_val;
    std::vector<int32_t> labels_val;
};

class HistShard {
public:
    // n_classes is 0 for regression; the shard works on n_threads threads.
    HistShard(ShardRows rows, int32_t n_classes, int32_t n_threads);

    // The reply to one request of the coordinator.
    std::string handle(const std::string& request);

private:
    std::string describe() const;
    std::string sample(WireReader& in) const;
    std::string base_terms(WireReader& in) const;
    std::string start(WireReader& in);
    std::string iteration(WireReader& in);
    std::string stats(WireReader& in);
    std::string quantise(WireReader& in);
    std::string project(WireReader& in);
    std::string projection_bins(WireReader& in);
    std::string projections(WireReader& in);
    std::string settle(WireReader& in);
    std::string split(WireReader& in);
    std::string add_tree(WireReader& in);
    std::string validation_terms(WireReader& in) const;

    // The rows of a node of the tree being grown, checked.
    std::pair<int32_t, int32_t> node_range(int32_t node) const;
    const BinnedMatrix& bins() const;
    NodeRows node_rows() const { return {rows_.X.data(), rows_.d, &sparse_}; }
    // The histogram of the partition's positions [start, end) appended to out.
    void append_histogram(int32_t start, int32_t end, std::vector<BinSums>& out);
    // The rows [begin, end) of the shard's block at index (training or validation).
    static std::pair<int32_t, int32_t> block_rows(const std::vector<ShardBlock>& blocks,
                                                  int64_t index);

    ShardRows rows_;
    int32_t n_;
    int32_t m_;
    ThreadPool pool_;
    std::unique_ptr<BoostingLoss> loss_;
    std::optional<BinnedMatrix> bins_;
    SparseRows sparse_;  // empty unless X is mostly zeros
    BinExtremes extremes_;  // over every shard's rows
    bool from_codes_ = false;  // whether nodes are projected from the codes
    std::vector<uint8_t> row_keys_;  // per row: what the importances' samples go by
    std::vector<double> F_;
    std::vector<double> F_val_;
    std::vector<double> g_;
    std::vector<double> h_;
    QuantisedStats quant_;

    // The tree being grown.
    bool all_rows_ = true;  // every row is in the iteration's trees
    std::vector<int32_t> tree_rows_;
    RowPartition partition_;
    std::vector<std::pair<int32_t, int32_t>> node_ranges_;  // per node: [start, end), or -1s
    // Per node: whether proj_ holds its projections, exact or from the codes.
    static constexpr uint8_t kExact = 1;
    static constexpr uint8_t kFromCodes = 2;
    std::vector<uint8_t> projected_;
    std::vector<double> proj_;        // per position of the partition
    std::vector<float> radius_;       // likewise, for projections from the codes
    std::vector<std::vector<double>> coefs_;  // per node projected from the codes: its coef
    CodeTerms terms_;
    std::vector<uint8_t> goes_left_;  // likewise
    std::vector<BinSums> scratch_;
    ProjectionScratch projection_;
    ForestScorer scorer_;
    FlatForest latest_;
};

}  // namespace vantrel
