/*
 * Runs the boosting iterations of a fit for whichever loss it is given. The scores in F feed the
 * loss, which fills the statistics; a tree is grown from those and its scaled output goes back
 * into F, so each iteration builds on the trees before it. Validation scores take in the same
 * trees and feed the stopping decision. The pool, split finder, nodes and buffers are set up once
 * and reused throughout.
 */
#include "boosting_loop.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

#include "core/learner/local_nodes.h"
#include "core/learner/row_weights.h"
#include "core/learner/tree_grower.h"
#include "core/predictor/flat_forest.h"
#include "core/predictor/forest_scorer.h"
#include "core/predictor/forest_sum.h"
#include "core/random.h"
#include "core/threads/thread_pool.h"
#include "iteration_end.h"
#include "row_sample.h"

namespace vantrel {

void run_boosting(const BoostingRun& run, BoostingLoss& loss, std::vector<Tree>& trees,
                  EarlyStopping& stopping, GainRecord& gains) {
    const BoostParams& params = run.params;
    const TrainingSet& train = run.train;
    const ValidationRows& val = run.val;
    const FitHooks& hooks = run.settings.hooks;
    const int32_t n = train.n;
    const int32_t d = train.d;
    const int32_t width = loss.width();
    const bool validating = val.m > 0;
    // Rows start as copies of the base scores; tree t of an iteration adds to column t.
    const ForestSum sum{loss.base_scores(), loss.tree_factor(), width, std::size_t(width)};
    std::vector<double> F = start_scores(sum, n);
    std::vector<double> F_val = start_scores(sum, validating ? val.m : 0);
    // Widened before multiplying: 3 columns times 1000000000 estimators would overflow 32 bits.
    reserve_trees(trees, int64_t(width) * params.n_estimators);

    // One generator serves both the row draws and the grower, so an added or dropped draw shifts
    // everything drawn after it.
    Mt19937 rng(params.random_state);
    std::vector<double> g(n);
    const bool constant_hessian = loss.constant_hessian();
    // With a constant hessian h stays empty and stats holds null for it, so the loss must not
    // write through h.data() then.
    std::vector<double> h(constant_hessian ? 0 : n);
    const NewtonStats stats{g.data(), constant_hessian ? nullptr : h.data(),
                            weights_or_null(train.weights), constant_hessian};
    ThreadPool pool(run.settings.n_threads);
    const SplitRules rules = split_rules(params, loss.leaf_limit());
    const std::unique_ptr<SplitFinder> finder =
        make_split_finder(run.settings.learner, train.X, n, d, rules, params.random_state, pool);
    LocalNodes nodes(*finder, rules, pool);
    TreeGrower grower(d, rules);
    FlatForest latest(d);
    ForestScorer scorer(pool, d, std::max(n, val.m));
    // Without subsampling every tree takes all rows in order (and no draw), which the
    // partition lists itself: the fit holds no list of them.
    const bool subsampling = params.subsample < 1.0;
    std::vector<int32_t> rows;
    for (int32_t it = 1; it <= params.n_estimators; ++it) {
        check(hooks.poll);
        loss.begin_iteration(F, pool);
        if (subsampling) rows = iteration_rows(n, params.subsample, rng);
        // A sample can hold every row too: a single training row is drawn even at a subsample of
        // 0.5.
        const bool every_row = !subsampling || rows.size() == std::size_t(n);
        for (int32_t k = 0; k < width; ++k) {
            // Column k of F has already changed when column k + 1 takes its statistics, so a loss
            // that needs all columns from before this iteration must capture them in
            // begin_iteration.
            loss.newton_statistics(k, F, g.data(), h.data(), pool);
            if (subsampling) {
                nodes.start_tree(stats, rows);
            } else {
                nodes.start_tree(stats, n);
            }
            trees.push_back(grower.grow(nodes, rng, hooks.poll, gains.next_tree()));
            latest.clear();
            latest.add(trees.back());
            // Every row's leaf is known from the partition: the update of the scores without
            // evaluating the tree again, when the tree holds every row.
            if (!every_row || !nodes.add_leaf_values(sum.factor, F.data() + k, width)) {
                // Rows outside the sample need the new tree's output as well, and only the scorer
                // reaches them.
                scorer.add(latest, 0, 1, sum.factor, ScoredRows{train.X, n, F.data() + k, width});
            }
            if (validating) {
                scorer.add(latest, 0, 1, sum.factor,
                           ScoredRows{val.X, val.m, F_val.data() + k, width});
            }
        }
        const double loss_value = validating ? loss.validation_loss(F_val)
                                             : std::numeric_limits<double>::quiet_NaN();
        if (ends_training(it, validating, loss_value, stopping, run.budget, hooks)) break;
    }
}

}  // namespace vantrel
