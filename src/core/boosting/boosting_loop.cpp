#include "boosting_loop.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

#include "core/learner/tree_grower.h"
#include "core/predictor/block_evaluator.h"
#include "core/predictor/flat_forest.h"
#include "core/random.h"
#include "core/threads/thread_pool.h"

namespace vantrel {

namespace {

// Rows start as copies of the base scores.
std::vector<double> start_scores(const std::vector<double>& base, int32_t rows) {
    std::vector<double> scores;
    scores.reserve(std::size_t(rows) * base.size());
    for (int32_t i = 0; i < rows; ++i) scores.insert(scores.end(), base.begin(), base.end());
    return scores;
}

}  // namespace

void run_boosting(const BoostParams& params, const TrainingSet& train, const ValidationRows& val,
                  BoostingLoss& loss, const TimeBudget& budget, const FitHooks& hooks,
                  int32_t n_threads, const LearnerChoice& learner, std::vector<Tree>& trees,
                  EarlyStopping& stopping, GainRecord& gains) {
    const int32_t n = train.n;
    const int32_t d = train.d;
    const int32_t width = loss.width();
    const bool validating = val.m > 0;
    std::vector<double> F = start_scores(loss.base_scores(), n);
    std::vector<double> F_val = start_scores(loss.base_scores(), validating ? val.m : 0);
    reserve_trees(trees, int64_t(width) * params.n_estimators);

    Mt19937 rng(params.random_state);
    std::vector<double> g(n);
    const bool constant_hessian = loss.constant_hessian();
    std::vector<double> h(constant_hessian ? 0 : n);
    const NewtonStats stats{g.data(), constant_hessian ? nullptr : h.data(),
                            train.weights.data(), constant_hessian};
    ThreadPool pool(n_threads);
    const SplitRules rules = split_rules(params, loss.leaf_limit());
    const std::unique_ptr<SplitFinder> finder =
        make_split_finder(learner, train.X, n, d, rules, params.random_state, pool);
    TreeGrower grower(*finder, n, d, rules, pool);
    FlatForest latest(d);
    // One evaluator for each thread that can share the training or the validation rows.
    const int64_t block_threads = std::min<int64_t>(pool.size(), block_runs(std::max(n, val.m)));
    std::vector<BlockEvaluator> blocks(block_threads, BlockEvaluator(d));
    for (int32_t it = 1; it <= params.n_estimators; ++it) {
        check(hooks.poll);
        loss.begin_iteration(F, pool);
        const std::vector<int32_t> rows = iteration_rows(n, params.subsample, rng);
        for (int32_t k = 0; k < width; ++k) {
            loss.newton_statistics(k, F, g.data(), h.data(), pool);
            trees.push_back(grower.grow(stats, rows, rng, hooks.poll, gains.next_tree()));
            latest.clear();
            latest.add(trees.back());
            add_tree_output(latest.tree(0), train.X, n, loss.tree_factor(), F.data() + k, width,
                            pool, blocks);
            if (validating) {
                add_tree_output(latest.tree(0), val.X, val.m, loss.tree_factor(),
                                F_val.data() + k, width, pool, blocks);
            }
        }
        const double loss_value = validating ? loss.validation_loss(F_val)
                                             : std::numeric_limits<double>::quiet_NaN();
        if (ends_training(it, validating, loss_value, stopping, budget, hooks)) break;
    }
}

}  // namespace vantrel
