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
#include "core/learner/hist/hist_axis.h"
#include "core/learner/hist/hist_gain_credit.h"
#include "core/learner/hist/hist_sefr.h"
#include "core/learner/leaf_value.h"
#include "core/learner/split_policy.h"
#include "core/learner/split_record.h"
#include "core/learner/split_rules.h"
#include "hist_shard.h"
#include "shard_messages.h"

namespace vantrel {

namespace {

// A block of rows and the shard that holds it, as the index of the shard's block.
struct PlacedBlock {
    int32_t shard;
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

WireWriter request(ShardOp op) {
    WireWriter w;
    w.put<uint8_t>(static_cast<uint8_t>(op));
    return w;
}

// The blocks, which must cover rows 0 .. n - 1 once each; returns n.
int64_t order_blocks(std::vector<PlacedBlock>& blocks) {
    blocks.erase(std::remove_if(blocks.begin(), blocks.end(),
                                [](const PlacedBlock& b) { return b.block.rows == 0; }),
                 blocks.end());
    std::sort(blocks.begin(), blocks.end(), [](const PlacedBlock& a, const PlacedBlock& b) {
        return a.block.offset < b.block.offset;
    });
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
    if (layout.n > INT32_MAX || layout.m > INT32_MAX) {
        throw std::invalid_argument("a fit takes at most 2147483647 rows");
    }
    return layout;
}

template <class T>
T reply_value(const std::string& reply) {
    WireReader in(reply);
    const T value = in.get<T>();
    in.finish();
    return value;
}

// Element-wise sums of the shards' vectors of BinSums or ProjectionBins.
template <class T>
std::vector<T> summed(const std::vector<std::string>& replies, std::size_t size) {
    std::vector<T> total(size);
    for (const std::string& reply : replies) {
        WireReader in(reply);
        const std::vector<T> part = in.get_vector<T>();
        in.finish();
        if (part.size() != size) throw std::runtime_error("malformed shard message");
        for (std::size_t i = 0; i < size; ++i) total[i].add(part[i]);
    }
    return total;
}

// A sum continued block after block in row order.
template <class Sum, class Put, class Get>
Sum chain(ShardLink& link, ShardOp op, const std::vector<PlacedBlock>& blocks, Sum sum, Put put,
          Get get) {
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

// Grows each tree from the shards' sums, in the in-process grower's order: depth-first, left
// subtree first, the generator drawn by the same nodes.
class ShardedGrower {
public:
    ShardedGrower(ShardLink& link, const BinnedMatrix& bins, const SplitRules& rules)
        : link_(link), bins_(bins), rules_(rules), d_(bins.features()), coef_(d_) {}

    Tree grow(int32_t k, Mt19937& rng, const Poll& poll, std::vector<double>* feature_gains);

private:
    struct WorkItem {
        int32_t node;
        int32_t depth;
    };
    // The split chosen for a node: feature -1 for the SEFR hyperplane in coef_.
    struct Choice {
        int32_t feature = -1;
        double threshold = 0.0;
        double gain = 0.0;
        BinSums left;  // the scan's sums of the rows going left
    };

    void process(const WorkItem& item, Tree& tree, Mt19937& rng,
                 std::vector<double>* feature_gains);
    bool find_split(int32_t node, const BinSums& totals, Mt19937& rng, Choice& choice);
    const std::vector<BinSums>& histogram(int32_t node);
    std::vector<BinSums> fetch_histogram(int32_t node);
    void drop(int32_t node) {
        if (std::size_t(node) < hists_.size()) hists_[node] = {};
    }

    ShardLink& link_;
    const BinnedMatrix& bins_;
    SplitRules rules_;
    int32_t d_;
    QuantisedStats quant_;  // the scales alone
    std::vector<WorkItem> stack_;
    std::vector<BinSums> totals_;             // per node
    std::vector<std::vector<BinSums>> hists_;  // per node, while it may still be searched
    NodeRanges ranges_;
    std::vector<double> coef_;
    HeldTerms held_;  // for the importances, when they are asked for
    std::vector<int64_t> held_left_;
};

Tree ShardedGrower::grow(int32_t k, Mt19937& rng, const Poll& poll,
                         std::vector<double>* feature_gains) {
    WireWriter stats = request(ShardOp::stats);
    stats.put<int32_t>(k);
    StatExtremes extremes;
    for (const std::string& reply : link_.broadcast(stats.take())) {
        extremes.widen(reply_value<StatExtremes>(reply));
    }
    ThreadPool one(1);
    quantise_with(extremes, nullptr, nullptr, nullptr, nullptr, 0, quant_, one);
    WireWriter quantise = request(ShardOp::quantise);
    quantise.put(extremes);
    BinSums root;
    for (const std::string& reply : link_.broadcast(quantise.take())) {
        root.add(reply_value<BinSums>(reply));
    }

    Tree tree;
    tree.nodes.emplace_back();
    tree.root = 0;
    totals_.assign(1, root);
    hists_.clear();
    stack_.assign(1, WorkItem{0, 0});
    while (!stack_.empty()) {
        const WorkItem item = stack_.back();
        stack_.pop_back();
        check(poll);
        process(item, tree, rng, feature_gains);
    }
    return tree;
}

std::vector<BinSums> ShardedGrower::fetch_histogram(int32_t node) {
    WireWriter w = request(ShardOp::histogram);
    w.put<int32_t>(node);
    return summed<BinSums>(link_.broadcast(w.take()), bins_.total_bins());
}

const std::vector<BinSums>& ShardedGrower::histogram(int32_t node) {
    if (hists_.size() <= std::size_t(node)) hists_.resize(node + 1);
    if (hists_[node].empty()) hists_[node] = fetch_histogram(node);
    return hists_[node];
}

bool ShardedGrower::find_split(int32_t node, const BinSums& totals, Mt19937& rng,
                               Choice& choice) {
    if (!(totals.g_pos > 0 && totals.g_neg < 0)) return false;
    if (!(quant_.g_value(totals.g_pos - totals.g_neg) > 1e-15)) return false;
    const BinSums* hist = histogram(node).data();
    node_ranges(bins_, hist, ranges_);
    std::fill(coef_.begin(), coef_.end(), 0.0);
    SplitCandidate sefr;
    BinSums sefr_left;
    if (d_ > 0 && ranges_.any_informative) {
        hist_sefr_coefficients(bins_, hist, ranges_, coef_.data());
        WireWriter project = request(ShardOp::project);
        project.put<int32_t>(node).put_vector(coef_);
        ValueRange range;
        for (const std::string& reply : link_.broadcast(project.take())) {
            range.widen(reply_value<ValueRange>(reply));
        }
        WireWriter binning = request(ShardOp::projection_bins);
        binning.put<int32_t>(node).put(range);
        const std::vector<ProjectionBin> bins =
            summed<ProjectionBin>(link_.broadcast(binning.take()), kProjectionBins);
        sefr = cut_projections(bins.data(), totals, quant_, rules_.reg_lambda,
                               rules_.min_samples_leaf, sefr_left);
    }
    BinSums axis_left;
    SplitCandidate chosen;
    const SplitChoice kind = mode_split(
        rules_.split_mode, d_, sefr, rng,
        [&](const std::vector<int32_t>& features) {
            return hist_axis_search(bins_, hist, totals, quant_, features.data(),
                                    static_cast<int32_t>(features.size()), rules_.reg_lambda,
                                    rules_.min_samples_leaf, axis_left);
        },
        chosen);
    if (kind == SplitChoice::leaf) return false;
    if (kind == SplitChoice::sefr) {
        choice = Choice{-1, chosen.threshold, chosen.gain, sefr_left};
        return true;
    }
    std::fill(coef_.begin(), coef_.end(), 0.0);
    coef_[chosen.feature] = 1.0;
    choice = Choice{chosen.feature, chosen.threshold, chosen.gain, axis_left};
    return true;
}

void ShardedGrower::process(const WorkItem& item, Tree& tree, Mt19937& rng,
                            std::vector<double>* feature_gains) {
    const BinSums totals = totals_[item.node];
    const int64_t n = totals.count;
    if (n == 0) return;  // stays the new node: a leaf of value 0

    const NodeTotals leaf{quant_.g_value(totals.g()), quant_.h_value(totals.h)};
    Choice choice;
    if (n < rules_.min_samples_split || item.depth >= rules_.max_depth ||
        !find_split(item.node, totals, rng, choice)) {
        make_leaf(tree.nodes[item.node], leaf, rules_);
        drop(item.node);
        return;
    }
    const int32_t first_child = static_cast<int32_t>(tree.nodes.size());
    // The partition is the split's comparison, so its sums are the scan's.
    const BinSums left = choice.left;
    BinSums right = totals;
    right.subtract(left);
    // Children at the depth limit become leaves without a search. The smaller child's
    // histogram comes with the split, the larger is the parent's minus it.
    const bool searched = item.depth + 1 < rules_.max_depth;
    const int32_t small = left.count <= right.count ? first_child : first_child + 1;
    // The importances' held terms of an oblique split: the shards sum each one's left side.
    held_.used.clear();
    if (feature_gains) held_terms(bins_, hists_[item.node].data(), coef_.data(), held_);
    const bool credit = held_.used.size() > 1;
    const std::vector<int32_t> none;
    WireWriter split = request(ShardOp::split);
    split.put<int32_t>(item.node).put<int32_t>(choice.feature).put(choice.threshold);
    split.put<int32_t>(first_child).put<int32_t>(first_child + 1);
    split.put<int32_t>(searched ? small : -1);
    split.put_vector(credit ? held_.used : none);
    if (credit) split.put_vector(held_.coef).put_vector(held_.centre);
    int64_t n_left = 0;
    std::vector<BinSums> small_hist(searched ? bins_.total_bins() : 0);
    held_left_.assign(credit ? 2 * held_.used.size() : 0, 0);
    for (const std::string& reply : link_.broadcast(split.take())) {
        WireReader in(reply);
        n_left += in.get<int64_t>();
        if (searched) {
            const std::vector<BinSums> part = in.get_vector<BinSums>();
            if (part.size() != small_hist.size()) {
                throw std::runtime_error("malformed shard message");
            }
            for (std::size_t i = 0; i < part.size(); ++i) small_hist[i].add(part[i]);
        }
        if (credit) {
            const std::vector<int64_t> part = in.get_vector<int64_t>();
            if (part.size() != held_left_.size()) {
                throw std::runtime_error("malformed shard message");
            }
            for (std::size_t i = 0; i < part.size(); ++i) held_left_[i] += part[i];
        }
        in.finish();
    }
    // Rounding of the midpoint or not-a-number projections can leave a child too small.
    const int64_t n_right = n - n_left;
    if (n_left < rules_.min_samples_leaf || n_right < rules_.min_samples_leaf || n_left == 0 ||
        n_right == 0) {
        make_leaf(tree.nodes[item.node], leaf, rules_);
        drop(item.node);
        return;
    }

    if (credit) {
        credit_held_terms(choice.gain, totals, left, held_left_, quant_, rules_.reg_lambda,
                          held_, *feature_gains);
    } else if (feature_gains && !held_.used.empty()) {
        (*feature_gains)[held_.used[0]] += choice.gain;
    }
    TreeNode& parent = tree.nodes[item.node];
    parent.is_leaf = false;
    parent.coef = coef_;
    parent.bias = split_bias(choice.threshold);
    parent.left = first_child;
    parent.right = first_child + 1;
    tree.nodes.emplace_back();
    tree.nodes.emplace_back();
    totals_.resize(first_child + 2);
    totals_[first_child] = left;
    totals_[first_child + 1] = right;
    if (searched) {
        const int32_t large = small == first_child ? first_child + 1 : first_child;
        hists_.resize(first_child + 2);
        hists_[large] = std::move(hists_[item.node]);
        for (std::size_t i = 0; i < hists_[large].size(); ++i) {
            hists_[large][i].subtract(small_hist[i]);
        }
        hists_[small] = std::move(small_hist);
    }
    drop(item.node);
    stack_.push_back(WorkItem{first_child + 1, item.depth + 1});
    stack_.push_back(WorkItem{first_child, item.depth + 1});
}

// The parts of a sharded fit that do not depend on the task.
struct ShardedRun {
    int32_t d = 0;
    std::vector<double> base;
    std::vector<Tree> trees;
    std::unique_ptr<GainRecord> gains;
};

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
        n_classes > 0, n_classes, Targets<double>{}, Targets<int64_t>{}, no_weights,
        params.learning_rate);
    BoostingLoss& loss = *task;
    ThreadPool one(1);

    // Bins from the values of the sampled rows, wherever they are.
    WireWriter sample = request(ShardOp::sample);
    sample.put<int64_t>(layout.n).put<uint32_t>(params.random_state);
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
    put_bins(bins_request, feature_bins);
    link.broadcast(bins_request.take());
    const BinnedMatrix bins(nullptr, 0, layout.d, std::move(feature_bins), one);

    const std::vector<double> base_sums = chain(
        link, ShardOp::base_terms, layout.train, std::vector<double>(loss.base_terms(), 0.0),
        [](WireWriter& w, const std::vector<double>& s) { w.put_vector(s); },
        [](WireReader& in) { return in.get_vector<double>(); });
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
    ShardedGrower grower(link, bins, rules);
    const int32_t width = loss.width();
    reserve_trees(run.trees, int64_t(width) * params.n_estimators);
    Mt19937 rng(params.random_state);
    for (int32_t it = 1; it <= params.n_estimators; ++it) {
        check(hooks.poll);
        WireWriter iteration = request(ShardOp::iteration);
        iteration.put<int64_t>(layout.n).put(params.subsample);
        if (params.subsample < 1.0) {
            std::ostringstream state;
            state << rng;
            iteration.put_string(state.str());
            iteration_rows(n, params.subsample, rng);  // the shards' draw, to advance rng
        } else {
            iteration.put_string(std::string());
        }
        link.broadcast(iteration.take());
        for (int32_t k = 0; k < width; ++k) {
            run.trees.push_back(grower.grow(k, rng, hooks.poll, run.gains->next_tree()));
            WireWriter add = request(ShardOp::add_tree);
            add.put<int32_t>(k).put(loss.tree_factor());
            put_tree(add, run.trees.back());
            link.broadcast(add.take());
        }
        double loss_value = std::numeric_limits<double>::quiet_NaN();
        if (validating) {
            const BoostingLoss::ValidationSum sum = chain(
                link, ShardOp::validation_terms, layout.validation, BoostingLoss::ValidationSum{},
                [](WireWriter& w, const BoostingLoss::ValidationSum& s) { w.put(s); },
                [](WireReader& in) { return in.get<BoostingLoss::ValidationSum>(); });
            loss_value = BoostingLoss::validation_loss_from(sum);
        }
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
    model.base_score = run.base[0];
    model.trees = std::move(run.trees);
    commit_fit(est, model, stopping, 1, *run.gains);
}

void fit_sharded_classifier(VantrelClassifierCore& est, ShardLink& link, int32_t n_classes,
                            const FitSettings& settings) {
    if (n_classes < 1) throw std::invalid_argument("a classifier needs at least one class");
    EarlyStopping stopping(settings.rules.early_stopping_rounds);
    ShardedRun run = run_sharded(est.params, link, n_classes, settings, stopping);
    ClassifierModel model;
    model.n_features = run.d;
    model.n_classes = n_classes;
    model.learning_rate = est.params.learning_rate;
    model.multiclass = n_classes > 2;
    if (model.multiclass) model.tree_scale = SoftmaxLoss::tree_scale(n_classes);
    model.trees_per_iteration = static_cast<int32_t>(run.base.size());
    model.base_scores = run.base;
    model.trees = std::move(run.trees);
    commit_fit(est, model, stopping, model.trees_per_iteration, *run.gains);
}

}  // namespace vantrel
