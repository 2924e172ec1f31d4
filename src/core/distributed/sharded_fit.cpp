/*
 * Runs a boosted fit whose rows stay on the shards: this side sends requests over the link, merges
 * the replies and holds no rows itself. A run finds where the blocks lie, settles the bins and
 * then the base scores, and grows trees that go back to the shards to update their scores. Sums
 * that depend on row order pass from block to block, while other requests here are broadcast. The
 * random generator and the stopping state carry over between iterations, and the two entry points
 * turn the finished run into a model for their task and commit it.
 */
#include "sharded_fit.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/boosting/fit_commit.h"
#include "core/boosting/iteration_end.h"
#include "core/boosting/losses.h"
#include "core/boosting/row_sample.h"
#include "core/boosting/time_budget.h"
#include "core/learner/hist/binned_matrix.h"
#include "core/learner/hist/code_projection.h"
#include "core/learner/hist/sparse_rows.h"
#include "core/learner/split_rules.h"
#include "core/learner/tree_grower.h"
#include "hist_shard.h"
#include "shard_messages.h"
#include "sharded_nodes.h"

namespace vantrel {

namespace {

// A block of rows and the shard that holds it, as the index of the shard's block.
struct PlacedBlock {
    int32_t shard;
    // Position in the list the shard reported, counted with its empty blocks, because the shard
    // looks the block up by this number.
    int64_t index;
    ShardBlock block;
};

// Where the rows are: the non-empty blocks in the order of their rows.
struct Layout {
    int32_t d = 0;
    int64_t n = 0;
    int64_t m = 0;
    std::vector<PlacedBlock> train;
    std::vector<PlacedBlock> validation;
};

// Every request opens with its operation byte; the caller then appends the fields in the order the
// shard reads them.
WireWriter request(ShardOp op) {
    WireWriter w;
    w.put<uint8_t>(static_cast<uint8_t>(op));
    return w;
}

// The blocks, which must cover rows 0 .. n - 1 once each; returns n.
int64_t order_blocks(std::vector<PlacedBlock>& blocks) {
    // Empty blocks go first, so their offsets play no part in the sort or in the coverage check.
    blocks.erase(std::remove_if(blocks.begin(), blocks.end(),
                                [](const PlacedBlock& b) { return b.block.rows == 0; }),
                 blocks.end());
    std::sort(blocks.begin(), blocks.end(), [](const PlacedBlock& a, const PlacedBlock& b) {
        return a.block.offset < b.block.offset;
    });
    // Each block must start where the one before it ended. After a block of rows 0 to 99, offset
    // 100 passes, while 90 (an overlap) or 110 (a gap) throws. With no blocks the result is 0,
    // which is allowed for validation but refused by the caller for training.
    int64_t next = 0;
    for (const PlacedBlock& b : blocks) {
        if (b.block.offset != next || b.block.rows < 0) {
            throw std::invalid_argument("the shards' blocks do not cover the rows once each");
        }
        next += b.block.rows;
    }
    return next;
}

Layout describe(ShardLink& link) {
    const std::vector<std::string> replies = link.broadcast(request(ShardOp::describe).take());
    Layout layout;
    for (int32_t s = 0; s < static_cast<int32_t>(replies.size()); ++s) {
        WireReader in(replies[s]);
        const int32_t d = in.get<int32_t>();
        const std::vector<ShardBlock> train = in.get_vector<ShardBlock>();
        const std::vector<ShardBlock> validation = in.get_vector<ShardBlock>();
        in.finish();
        // The first shard sets the feature count that the others must match.
        if (s > 0 && d != layout.d) {
            throw std::invalid_argument("the shards hold different numbers of features");
        }
        layout.d = d;
        for (std::size_t i = 0; i < train.size(); ++i) {
            layout.train.push_back({s, int64_t(i), train[i]});
        }
        for (std::size_t i = 0; i < validation.size(); ++i) {
            layout.validation.push_back({s, int64_t(i), validation[i]});
        }
    }
    layout.n = order_blocks(layout.train);
    layout.m = order_blocks(layout.validation);
    if (layout.n == 0) throw std::invalid_argument("the shards hold no training rows");
    // Row counts are narrowed to int32_t further on, so larger totals must stop here.
    if (layout.n > INT32_MAX || layout.m > INT32_MAX) {
        throw std::invalid_argument("a fit takes at most 2147483647 rows");
    }
    return layout;
}

// A sum continued block after block in row order.
template <class Sum, class Put, class Get>
Sum chain(ShardLink& link, ShardOp op, const std::vector<PlacedBlock>& blocks, Sum sum, Put put,
          Get get) {
    // Floating-point sums depend on the order of addition, so the blocks are visited one call at a
    // time and each continues the last one's sum. If shard 0 holds the first and third blocks and
    // shard 1 the second, the calls go 0, 1, 0. With no blocks the starting sum comes back
    // unchanged.
    for (const PlacedBlock& b : blocks) {
        WireWriter w = request(op);
        w.put<int64_t>(b.index);
        put(w, sum);
        const std::string reply = link.call(b.shard, w.take());
        WireReader in(reply);
        sum = get(in);
        in.finish();
    }
    return sum;
}

// The parts of a sharded fit that do not depend on the task.
struct ShardedRun {
    int32_t d = 0;
    std::vector<double> base;
    std::vector<Tree> trees;
    std::unique_ptr<GainRecord> gains;
};

// n_classes is 0 for regression. The stopping state belongs to the caller, who still needs it to
// commit the fit after the run.
ShardedRun run_sharded(const BoostParams& params, ShardLink& link, int32_t n_classes,
                       const FitSettings& settings, EarlyStopping& stopping) {
    const FitHooks& hooks = settings.hooks;
    const int32_t max_bins = settings.learner.max_bins;
    const Layout layout = describe(link);
    const int32_t n = static_cast<int32_t>(layout.n);
    ShardedRun run;
    run.d = layout.d;
    // The task's loss without rows: its shape, its leaf bound and its sums' meaning.
    const std::vector<double> no_weights;
    const std::unique_ptr<BoostingLoss> task = task_loss(
        n_classes > 0, n_classes, Targets<double>{}, Targets<int32_t>{}, no_weights,
        params.learning_rate);
    BoostingLoss& loss = *task;
    ThreadPool one(1);

    // Bins from the values of the sampled rows, wherever they are.
    WireWriter sample = request(ShardOp::sample);
    sample.put<int64_t>(layout.n).put<uint32_t>(params.random_state);
    // Replies are appended feature by feature in shard order, so samples[j] gathers the sampled
    // values of feature j from all shards.
    std::vector<std::vector<double>> samples(layout.d);
    for (const std::string& reply : link.broadcast(sample.take())) {
        WireReader in(reply);
        for (int32_t j = 0; j < layout.d; ++j) {
            const std::vector<double> part = in.get_vector<double>();
            samples[j].insert(samples[j].end(), part.begin(), part.end());
        }
        in.finish();
    }
    std::vector<FeatureBins> feature_bins = bins_from_samples(std::move(samples), max_bins, one);
    WireWriter bins_request = request(ShardOp::bins);
    // The bins must be written into the request before the next statement moves them into the
    // matrix.
    put_bins(bins_request, feature_bins);
    // A matrix without rows: it only gives the node search the bins, since the coded rows stay on
    // the shards.
    const BinnedMatrix bins(nullptr, 0, layout.d, std::move(feature_bins), one);
    // Projections come from the codes unless the whole matrix is mostly zeros, with every
    // shard's rows bounding each bin's values.
    int64_t listed = 0;
    const std::size_t size = bins.total_bins();
    // Lows start at infinity and highs at minus infinity, so the first real bound of a bin
    // replaces them.
    BinExtremes extremes{std::vector<double>(size, std::numeric_limits<double>::infinity()),
                         std::vector<double>(size, -std::numeric_limits<double>::infinity())};
    for (const std::string& reply : link.broadcast(bins_request.take())) {
        WireReader in(reply);
        listed += in.get<int64_t>();
        BinExtremes part{in.get_vector<double>(), in.get_vector<double>()};
        in.finish();
        // Both arrays need one entry per bin across all features before they can be merged bin by
        // bin.
        if (part.lo.size() != size || part.hi.size() != size) {
            throw std::runtime_error("malformed shard message");
        }
        extremes.widen(part);
    }
    // This goes out only after every reply is merged, because each shard must keep bounds that
    // cover all the shards' rows and not just its own. The listed entries are likewise summed
    // first, so all shards make the same choice of projection.
    WireWriter extremes_request = request(ShardOp::extremes);
    extremes_request.put<uint8_t>(mostly_zeros(listed, layout.n, layout.d) ? 0 : 1);
    extremes_request.put_vector(extremes.lo).put_vector(extremes.hi);
    link.broadcast(extremes_request.take());

    const std::vector<double> base_sums = chain(
        link, ShardOp::base_terms, layout.train, std::vector<double>(loss.base_terms(), 0.0),
        [](WireWriter& w, const std::vector<double>& s) { w.put_vector(s); },
        [](WireReader& in) { return in.get_vector<double>(); });
    // The next call receives a bare pointer without a length, so the count has to be checked here.
    if (base_sums.size() != loss.base_terms()) throw std::runtime_error("malformed shard message");
    const std::vector<double> base = loss.base_scores_from(base_sums.data(), layout.n);
    WireWriter start = request(ShardOp::start);
    start.put_vector(base);
    link.broadcast(start.take());
    run.base = base;

    run.gains = std::make_unique<GainRecord>(hooks, layout.d);
    const TimeBudget budget(settings.rules.time_limit);
    const bool validating = layout.m > 0;
    const SplitRules rules = split_rules(params, loss.leaf_limit());
    ShardedNodes nodes(link, bins, rules);
    TreeGrower grower(layout.d, rules);
    const int32_t width = loss.width();
    // One factor is widened before multiplying, because the product can pass the int32_t limit:
    // 1000 columns times 3000000 iterations is 3000000000.
    reserve_trees(run.trees, int64_t(width) * params.n_estimators);
    // Row sampling and tree growth draw from this one generator, so changing the order of the
    // draws changes the model.
    Mt19937 rng(params.random_state);
    for (int32_t it = 1; it <= params.n_estimators; ++it) {
        check(hooks.poll);
        WireWriter iteration = request(ShardOp::iteration);
        iteration.put<int64_t>(layout.n).put(params.subsample);
        if (params.subsample < 1.0) {
            // The state is written out before the local draw below, so the shards start from the
            // same point and pick the same rows. Taken after the draw, it would give them a
            // different sample.
            std::ostringstream state;
            state << rng;
            iteration.put_string(state.str());
            iteration_rows(n, params.subsample, rng);  // the shards' draw, to advance rng
        } else {
            // Nothing is drawn when all rows are used, so rng stays where it is; the empty string
            // keeps the message's layout the same.
            iteration.put_string(std::string());
        }
        link.broadcast(iteration.take());
        // One tree is grown for each score column, and the shards receive it before the next
        // column starts.
        for (int32_t k = 0; k < width; ++k) {
            nodes.start_tree(k);
            run.trees.push_back(grower.grow(nodes, rng, hooks.poll, run.gains->next_tree()));
            WireWriter add = request(ShardOp::add_tree);
            add.put<int32_t>(k).put(loss.tree_factor());
            put_tree(add, run.trees.back());
            // The shards track their rows by the ids nodes had while growing, which need not match
            // the finished tree's numbering, so the ids travel with the tree.
            add.put_vector(grower.grown_ids());
            link.broadcast(add.take());
        }
        // Without validation rows the loss stays NaN, and validating tells the stopping check that
        // there is no loss to judge.
        double loss_value = std::numeric_limits<double>::quiet_NaN();
        if (validating) {
            const BoostingLoss::ValidationSum sum = chain(
                link, ShardOp::validation_terms, layout.validation, BoostingLoss::ValidationSum{},
                [](WireWriter& w, const BoostingLoss::ValidationSum& s) { w.put(s); },
                [](WireReader& in) { return in.get<BoostingLoss::ValidationSum>(); });
            loss_value = BoostingLoss::validation_loss_from(sum);
        }
        // By now this iteration's trees are in run.trees, so they remain there when the loop ends
        // here.
        if (ends_training(it, validating, loss_value, stopping, budget, hooks)) break;
    }
    return run;
}

}  // namespace

void fit_sharded_regressor(VantrelRegressorCore& est, ShardLink& link,
                           const FitSettings& settings) {
    EarlyStopping stopping(settings.rules.early_stopping_rounds);
    ShardedRun run = run_sharded(est.params, link, 0, settings, stopping);
    RegressorModel model;
    model.n_features = run.d;
    model.learning_rate = est.params.learning_rate;
    // A regression has a single score column, hence one base score and, in the commit below, one
    // tree per iteration.
    model.base_score = run.base[0];
    model.trees = std::move(run.trees);
    commit_fit(est, model, stopping, 1, *run.gains);
}

void fit_sharded_classifier(VantrelClassifierCore& est, ShardLink& link, int32_t n_classes,
                            const FitSettings& settings) {
    // run_sharded takes 0 classes to mean regression, so a bad count must be refused before it
    // gets there.
    if (n_classes < 1) throw std::invalid_argument("a classifier needs at least one class");
    EarlyStopping stopping(settings.rules.early_stopping_rounds);
    ShardedRun run = run_sharded(est.params, link, n_classes, settings, stopping);
    ClassifierModel model;
    model.n_features = run.d;
    model.n_classes = n_classes;
    model.learning_rate = est.params.learning_rate;
    // With 3 classes the model is multiclass and gets the softmax tree scale; with 1 or 2 it keeps
    // the model's default scale.
    model.multiclass = n_classes > 2;
    if (model.multiclass) model.tree_scale = SoftmaxLoss::tree_scale(n_classes);
    // This relies on the loss giving one base score per score column, the same count as the trees
    // grown in each iteration.
    model.trees_per_iteration = static_cast<int32_t>(run.base.size());
    model.base_scores = run.base;
    model.trees = std::move(run.trees);
    commit_fit(est, model, stopping, model.trees_per_iteration, *run.gains);
}

}  // namespace vantrel
