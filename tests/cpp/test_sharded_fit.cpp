// The sharded histogram fit in one process: shards over blocks of the rows, reached through a
// link that calls them directly, give the in-process fit's model and importances for any
// division of the rows among shards, every split mode and task; and a shard refuses requests
// that name nodes or children it does not have.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/boosting/classifier_fit.h"
#include "core/boosting/regressor_fit.h"
#include "core/distributed/hist_shard.h"
#include "core/distributed/shard_messages.h"
#include "core/distributed/sharded_fit.h"
#include "core/learner/hist/exact_threshold.h"
#include "io/model_format.h"

namespace vantrel {
namespace {

class DirectLink final : public ShardLink {
public:
    explicit DirectLink(std::vector<std::unique_ptr<HistShard>>& shards) : shards_(shards) {}
    int32_t shards() const override { return static_cast<int32_t>(shards_.size()); }
    std::vector<std::string> broadcast(const std::string& request) override {
        std::vector<std::string> replies;
        for (auto& shard : shards_) replies.push_back(shard->handle(request));
        return replies;
    }
    std::string call(int32_t shard, const std::string& request) override {
        return shards_.at(shard)->handle(request);
    }

private:
    std::vector<std::unique_ptr<HistShard>>& shards_;
};

// More rows than a node whose threshold comes from its sorted projections: the root and some
// of its children are cut on a histogram of projections, the others exactly.
struct Data {
    int32_t n = 700;
    int32_t d = 5;
    std::vector<double> X, y, w;
    std::vector<int32_t> labels;
};

Data make_data(int32_t n = 700) {
    Data data;
    data.n = n;
    std::mt19937 gen(3);
    std::normal_distribution<double> normal;
    data.X.resize(std::size_t(data.n) * data.d);
    for (double& x : data.X) x = normal(gen);
    for (int32_t r = 0; r < data.n; ++r) {
        const double* x = &data.X[std::size_t(r) * data.d];
        const double score = x[0] + x[1] * x[2];
        data.y.push_back(score + 0.3 * normal(gen));
        data.labels.push_back(score < -0.5 ? 0 : score < 0.5 ? 1 : 2);
        data.w.push_back(0.2 + (r % 7) / 7.0);
    }
    for (int32_t r = 0; r < data.n; r += 13) data.X[std::size_t(r) * data.d + r % 5] = NAN;
    return data;
}

// Each shard's blocks as (first row, row count), in the order the shard holds them.
using Layout = std::vector<std::vector<std::pair<int32_t, int32_t>>>;

std::vector<std::unique_ptr<HistShard>> make_shards(const Data& data, const Layout& layout,
                                                    int32_t n_classes) {
    std::vector<std::unique_ptr<HistShard>> shards;
    for (const auto& blocks : layout) {
        ShardRows rows;
        rows.d = data.d;
        for (const auto& [first, count] : blocks) {
            rows.blocks.push_back(ShardBlock{first, count});
            for (int32_t r = first; r < first + count; ++r) {
                const double* x = &data.X[std::size_t(r) * data.d];
                rows.X.insert(rows.X.end(), x, x + data.d);
                rows.w.push_back(data.w[r]);
                if (n_classes > 0) {
                    rows.labels.push_back(n_classes == 2 ? data.labels[r] % 2 : data.labels[r]);
                } else {
                    rows.y.push_back(data.y[r]);
                }
            }
        }
        shards.push_back(std::make_unique<HistShard>(std::move(rows), n_classes, 2));
    }
    return shards;
}

FitSettings hist_settings(std::vector<double>* gains) {
    FitSettings settings;
    settings.learner = LearnerChoice{LearnerKind::hist, 32};
    settings.hooks.feature_gains = gains;
    return settings;
}

BoostParams params_of(SplitMode mode, double subsample) {
    BoostParams params;
    params.n_estimators = 4;
    params.max_depth = 4;
    params.min_samples_leaf = 5;
    params.split_mode = mode;
    params.subsample = subsample;
    params.random_state = 7;
    return params;
}

struct Fitted {
    std::string bytes;
    std::vector<double> gains;
};

Fitted in_process(const Data& data, int32_t n_classes, const BoostParams& params) {
    Fitted out;
    out.gains.assign(data.d, 0.0);
    const TrainingSet train{data.X.data(), data.n, data.d, data.w};
    const FitSettings settings = hist_settings(&out.gains);
    if (n_classes == 0) {
        VantrelRegressorCore est;
        est.params = params;
        fit_regressor(est, train, data.y.data(), ValidationRows{}, nullptr, settings);
        out.bytes = to_bytes(est);
    } else {
        std::vector<int32_t> labels = data.labels;
        if (n_classes == 2) {
            for (int32_t& l : labels) l %= 2;
        }
        VantrelClassifierCore est;
        est.params = params;
        fit_classifier(est, train, labels.data(), n_classes, ValidationRows{}, nullptr,
                       settings);
        out.bytes = to_bytes(est);
    }
    return out;
}

Fitted sharded(const Data& data, int32_t n_classes, const BoostParams& params,
               const Layout& layout) {
    std::vector<std::unique_ptr<HistShard>> shards = make_shards(data, layout, n_classes);
    DirectLink link(shards);
    Fitted out;
    out.gains.assign(data.d, 0.0);
    const FitSettings settings = hist_settings(&out.gains);
    if (n_classes == 0) {
        VantrelRegressorCore est;
        est.params = params;
        fit_sharded_regressor(est, link, settings);
        out.bytes = to_bytes(est);
    } else {
        VantrelClassifierCore est;
        est.params = params;
        fit_sharded_classifier(est, link, n_classes, settings);
        out.bytes = to_bytes(est);
    }
    return out;
}

TEST(ShardedFit, AnyDivisionOfTheRowsGivesTheInProcessModelAndImportances) {
    const Data data = make_data();
    const std::vector<Layout> layouts = {
        {{{0, 700}}},
        {{{0, 350}}, {{350, 350}}},
        // Uneven, an empty block, a shard holding blocks out of order.
        {{{500, 200}, {0, 100}}, {{100, 0}, {100, 170}}, {{270, 230}}},
    };
    struct Case {
        int32_t n_classes;
        SplitMode mode;
        double subsample;
    };
    for (const Case c : {Case{0, SplitMode::sefr_only, 1.0}, Case{2, SplitMode::hybrid_sampled, 1.0},
                         Case{3, SplitMode::axis_fallback, 0.7}, Case{0, SplitMode::hybrid, 0.7},
                         Case{2, SplitMode::hybrid_sampled, 0.6}}) {
        const BoostParams params = params_of(c.mode, c.subsample);
        const Fitted expected = in_process(data, c.n_classes, params);
        ASSERT_GT(*std::max_element(expected.gains.begin(), expected.gains.end()), 0.0);
        for (std::size_t l = 0; l < layouts.size(); ++l) {
            const Fitted got = sharded(data, c.n_classes, params, layouts[l]);
            EXPECT_EQ(got.bytes, expected.bytes) << c.n_classes << " " << int(c.mode) << " " << l;
            EXPECT_EQ(got.gains, expected.gains) << c.n_classes << " " << int(c.mode) << " " << l;
        }
    }
}

TEST(ShardedFit, NodesOnBothSidesOfTheFineBinLimitGiveTheInProcessModel) {
    // The root and its children have more rows than kFineProjectionRows, some of their children
    // fewer, and no shard holds more than the limit of the root's: every shard must bin a node
    // into the bins of its rows over all the shards.
    const int32_t n = 2 * int32_t(kFineProjectionRows) + 6000;
    const Data data = make_data(n);
    const std::vector<Layout> layouts = {
        {{{0, n / 3}}, {{n / 3, n / 3}}, {{2 * (n / 3), n - 2 * (n / 3)}}},
        {{{n / 2, n - n / 2}, {0, 1000}}, {{1000, n / 2 - 1000}}},
    };
    for (const int32_t n_classes : {0, 2}) {
        const BoostParams params = params_of(SplitMode::sefr_only, 1.0);
        const Fitted expected = in_process(data, n_classes, params);
        for (std::size_t l = 0; l < layouts.size(); ++l) {
            const Fitted got = sharded(data, n_classes, params, layouts[l]);
            EXPECT_EQ(got.bytes, expected.bytes) << n_classes << " " << l;
            EXPECT_EQ(got.gains, expected.gains) << n_classes << " " << l;
        }
    }
}

TEST(ShardedFit, AShardRefusesNodesAndChildrenItDoesNotHave) {
    const Data data = make_data();
    std::vector<std::unique_ptr<HistShard>> shards = make_shards(data, {{{0, 700}}}, 0);
    HistShard& shard = *shards[0];
    auto request = [](ShardOp op) {
        WireWriter w;
        w.put<uint8_t>(static_cast<uint8_t>(op));
        return w;
    };
    // No tree is started: no node exists.
    WireWriter project = request(ShardOp::project);
    project.put_vector(std::vector<int32_t>{0}).put_vector(std::vector<double>(data.d, 1.0));
    EXPECT_THROW(shard.handle(project.take()), std::runtime_error);
    // A tree with its root only, after the fit's set-up.
    DirectLink link(shards);
    VantrelRegressorCore est;
    est.params = params_of(SplitMode::sefr_only, 1.0);
    est.params.n_estimators = 1;
    fit_sharded_regressor(est, link, hist_settings(nullptr));
    const auto split = [&](ShardSplit s, CreditSample sample = {}) {
        WireWriter w = request(ShardOp::split);
        w.put_vector(std::vector<ShardSplit>{s}).put_vector(std::vector<int32_t>{0});
        w.put_vector(std::vector<CreditSample>{sample});
        w.put_vector(std::vector<int32_t>{}).put_vector(std::vector<double>{});
        w.put_vector(std::vector<double>{});
        return w.take();
    };
    WireWriter stats = request(ShardOp::stats);
    stats.put<int32_t>(0);
    const std::string extremes = shard.handle(stats.take());
    WireWriter quantise = request(ShardOp::quantise);
    WireReader in(extremes);
    quantise.put(in.get<StatExtremes>()).put<uint8_t>(0);
    shard.handle(quantise.take());
    // Cuts settled on a node never projected, or with a threshold short; extremes of
    // another number of bins.
    for (const std::vector<double>& thresholds : {std::vector<double>{0.5}, std::vector<double>{}}) {
        WireWriter settle = request(ShardOp::settle);
        settle.put_vector(std::vector<int32_t>{0}).put_vector(thresholds);
        EXPECT_THROW(shard.handle(settle.take()), std::runtime_error);
    }
    WireWriter extremes_request = request(ShardOp::extremes);
    extremes_request.put<uint8_t>(1).put_vector(std::vector<double>(3, 0.0));
    extremes_request.put_vector(std::vector<double>(3, 1.0));
    EXPECT_THROW(shard.handle(extremes_request.take()), std::runtime_error);
    for (const ShardSplit bad : {ShardSplit{0.0, 5, 0, 1, -1},    // no such node
                                 ShardSplit{0.0, 0, 0, 7, -1},    // children not next
                                 ShardSplit{0.0, 0, 9, 1, -1},    // no such feature
                                 ShardSplit{0.0, 0, -1, 1, -1},   // never projected
                                 ShardSplit{0.0, 0, 0, 1, 3}}) {  // histogram of a stranger
        EXPECT_THROW(shard.handle(split(bad)), std::runtime_error);
    }
    // The importances' sample of a row in more than 256: rows have byte keys.
    EXPECT_THROW(shard.handle(split(ShardSplit{0.0, 0, 0, 1, 2}, CreditSample{9, 0})),
                 std::runtime_error);
    EXPECT_NO_THROW(shard.handle(split(ShardSplit{0.0, 0, 0, 1, 2})));
    // Nor projections of a node it does not have.
    WireWriter gather = request(ShardOp::projections);
    gather.put_vector(std::vector<int32_t>{9}).put_vector(std::vector<double>(data.d, 1.0));
    EXPECT_THROW(shard.handle(gather.take()), std::runtime_error);
    // A projected node's histogram of no bins, of more bins than it holds, or counts short.
    WireWriter project_child = request(ShardOp::project);
    project_child.put_vector(std::vector<int32_t>{1});
    project_child.put_vector(std::vector<double>(data.d, 1.0));
    const std::string projected = shard.handle(project_child.take());
    WireReader ranges(projected);
    const std::vector<ValueRange> range = ranges.get_vector<ValueRange>();
    const auto binning = [&](std::vector<int32_t> counts) {
        WireWriter w = request(ShardOp::projection_bins);
        w.put_vector(std::vector<int32_t>{1}).put_vector(range).put_vector(counts);
        return w.take();
    };
    for (const std::vector<int32_t>& bad : {std::vector<int32_t>{0},
                                            std::vector<int32_t>{kProjectionBins + 1},
                                            std::vector<int32_t>{}}) {
        EXPECT_THROW(shard.handle(binning(bad)), std::runtime_error);
    }
    const std::string histogram = shard.handle(binning({kLargeNodeProjectionBins}));
    WireReader binned(histogram);
    EXPECT_EQ(binned.get_vector<ProjectionBin>().size(), std::size_t(kLargeNodeProjectionBins));
}

// The shards' replies with the first shard's gathered projections altered.
class TamperingLink final : public ShardLink {
public:
    using Alter = std::function<void(std::vector<int64_t>&, std::vector<ProjectedRow>&)>;
    TamperingLink(std::vector<std::unique_ptr<HistShard>>& shards, Alter alter)
        : direct_(shards), alter_(std::move(alter)) {}
    int32_t shards() const override { return direct_.shards(); }
    std::vector<std::string> broadcast(const std::string& request) override {
        std::vector<std::string> replies = direct_.broadcast(request);
        if (static_cast<ShardOp>(request[0]) == ShardOp::projections) {
            WireReader in(replies[0]);
            std::vector<int64_t> counts = in.get_vector<int64_t>();
            std::vector<ProjectedRow> rows = in.get_vector<ProjectedRow>();
            alter_(counts, rows);
            WireWriter out;
            out.put_vector(counts).put_vector(rows);
            replies[0] = out.take();
        }
        return replies;
    }
    std::string call(int32_t shard, const std::string& request) override {
        return direct_.call(shard, request);
    }

private:
    DirectLink direct_;
    Alter alter_;
};

TEST(ShardedFit, TheCoordinatorRefusesGatheredProjectionsThatDoNotFitTheirNodes) {
    const Data data = make_data();
    const std::vector<TamperingLink::Alter> alterations = {
        // A count the rows do not match.
        [](std::vector<int64_t>& counts, std::vector<ProjectedRow>&) { counts[0] += 1; },
        [](std::vector<int64_t>& counts, std::vector<ProjectedRow>&) { counts.pop_back(); },
        [](std::vector<int64_t>& counts, std::vector<ProjectedRow>&) { counts[0] = -1; },
        // More rows than the node has.
        [&](std::vector<int64_t>& counts, std::vector<ProjectedRow>& rows) {
            counts[0] += data.n;
            rows.insert(rows.begin(), data.n, rows.front());
        },
        // A projection that is not a number.
        [](std::vector<int64_t>&, std::vector<ProjectedRow>& rows) { rows[0].proj = NAN; },
    };
    for (std::size_t a = 0; a < alterations.size(); ++a) {
        std::vector<std::unique_ptr<HistShard>> shards =
            make_shards(data, {{{0, 350}}, {{350, 350}}}, 0);
        TamperingLink link(shards, alterations[a]);
        VantrelRegressorCore est;
        est.params = params_of(SplitMode::sefr_only, 1.0);
        EXPECT_THROW(fit_sharded_regressor(est, link, hist_settings(nullptr)), std::runtime_error)
            << a;
    }
}

}  // namespace
}  // namespace vantrel
