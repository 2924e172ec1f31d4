/*
 * Checks the bookkeeping around boosting iterations: which rows an iteration trains on, when
 * training ends, and which trees and gains are kept afterwards. Losses are recorded under 1-based
 * iteration numbers, and truncation then cuts the tree list back to the best iteration. The gain
 * record is told how many trees remain and sums only those. ends_training combines early stopping,
 * the time budget and the hook into one decision. Sums and row draws are compared exactly, so the
 * order of additions and the generator's state both matter.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <thread>
#include <vector>

#include "core/boosting/early_stopping.h"
#include "core/boosting/gain_record.h"
#include "core/boosting/iteration_end.h"
#include "core/boosting/row_sample.h"
#include "core/boosting/time_budget.h"

namespace vantrel {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each one-node tree carries its own index as value, so a test can tell which trees survived a
// cut.
std::vector<Tree> trees(std::size_t count) {
    std::vector<Tree> out(count);
    for (std::size_t t = 0; t < count; ++t) {
        out[t].nodes.resize(1);
        out[t].nodes[0].value = double(t);
        out[t].root = 0;
    }
    return out;
}

TEST(EarlyStopping, StopsAfterTheRoundsWithoutImprovementAndKeepsTheBestIteration) {
    EarlyStopping stopping(2);
    // Iteration 2 is best; 3 does not improve on it (equal), 4 makes two rounds.
    EXPECT_FALSE(stopping.record(1, 0.5));
    EXPECT_FALSE(stopping.record(2, 0.4));
    EXPECT_FALSE(stopping.record(3, 0.4));
    EXPECT_TRUE(stopping.record(4, 0.45));
    EXPECT_EQ(stopping.history(), (std::vector<double>{0.5, 0.4, 0.4, 0.45}));
    std::vector<Tree> kept = trees(12);  // three trees per iteration
    // Best iteration 2 times three trees leaves indices 0 to 5, hence the last value 5.0.
    EXPECT_EQ(stopping.truncate(kept, 3), 2);
    ASSERT_EQ(kept.size(), 6u);
    EXPECT_EQ(kept.back().nodes[0].value, 5.0);
}

TEST(EarlyStopping, NotANumberNeverImprovesAndWithoutRoundsNothingIsCut) {
    EarlyStopping stopping(2);
    EXPECT_FALSE(stopping.record(1, kNaN));
    EXPECT_TRUE(stopping.record(2, kNaN));  // no iteration improved: rounds count from 0
    std::vector<Tree> kept = trees(4);
    EXPECT_EQ(stopping.truncate(kept, 2), 2);  // no best iteration: all complete ones
    EXPECT_EQ(kept.size(), 4u);

    EarlyStopping off(0);
    // The losses are 1, 10, 10, 10, 10: four rounds without improvement, yet 0 rounds neither
    // stops nor cuts back to iteration 1.
    for (int32_t it = 1; it <= 5; ++it) EXPECT_FALSE(off.record(it, 10.0 - (it == 1 ? 9 : 0)));
    std::vector<Tree> all = trees(5);
    EXPECT_EQ(off.truncate(all, 1), 5);
    EXPECT_EQ(all.size(), 5u);
}

TEST(GainRecord, ReportsTheSumsOfTheKeptTreesInTreeOrder) {
    // The stale 99.0 must be replaced by the report, not kept or added to.
    std::vector<double> reported = {99.0};
    FitHooks hooks;
    hooks.feature_gains = &reported;
    GainRecord gains(hooks, 2);
    for (const double gain : {0.1, 0.2, 0.4}) {
        std::vector<double>* tree = gains.next_tree();
        ASSERT_NE(tree, nullptr);
        ASSERT_EQ(tree->size(), 2u);
        (*tree)[0] += gain;
        (*tree)[1] += 1e20 * gain;
    }
    gains.report(2);  // the third tree was cut by early stopping
    // Written as additions because 0.1 + 0.2 is not the double 0.3 and the comparison is exact.
    EXPECT_EQ(reported, (std::vector<double>{0.0 + 0.1 + 0.2, (0.0 + 1e19) + 2e19}));

    FitHooks none;
    GainRecord unrecorded(none, 2);
    EXPECT_EQ(unrecorded.next_tree(), nullptr);
    unrecorded.report(1);  // nothing to write to
}

TEST(TimeBudget, OnlyAPositiveLimitExpires) {
    for (const double off : {0.0, -1.0, kNaN}) {
        const TimeBudget budget(off);
        // Let time pass, so that a limit of 0 taken literally would show as expired.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_FALSE(budget.expired()) << off;
    }
    const TimeBudget tiny(1e-9);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(tiny.expired());
    EXPECT_FALSE(TimeBudget(1e9).expired());
}

TEST(EndsTraining, RecordsTheLossOnlyWhenValidatingAndAlwaysAsksTheHook) {
    std::vector<int32_t> asked;
    FitHooks hooks;
    hooks.after_iteration = [&asked](int32_t it, double) {
        asked.push_back(it);
        return it < 3;
    };
    EarlyStopping stopping(1);
    const TimeBudget budget(0.0);
    EXPECT_FALSE(ends_training(1, true, 0.5, stopping, budget, hooks));
    EXPECT_TRUE(ends_training(2, true, 0.6, stopping, budget, hooks));  // early stopping
    EXPECT_TRUE(ends_training(3, false, kNaN, stopping, budget, hooks));  // the hook
    // Iteration 2 is listed although early stopping had already decided it, so the hook call must
    // not be short-circuited.
    EXPECT_EQ(asked, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(stopping.history(), (std::vector<double>{0.5, 0.6}));
    // No loss is recorded and no hook is set here, which leaves the tiny budget to end training.
    EXPECT_TRUE(ends_training(4, false, kNaN, stopping, TimeBudget(1e-9), {}));
}

TEST(IterationRows, AllRowsInOrderUnlessSubsampleIsBelowOne) {
    Mt19937 rng(3);
    const Mt19937 untouched = rng;
    std::vector<int32_t> all(7);
    std::iota(all.begin(), all.end(), 0);
    for (const double subsample : {1.0, 1.5, kNaN}) {
        EXPECT_EQ(iteration_rows(7, subsample, rng), all) << subsample;
    }
    EXPECT_TRUE(rng == untouched);  // no draw
    // 7 * 0.5 = 3.5 is cut down to 3 rows.
    const std::vector<int32_t> drawn = iteration_rows(7, 0.5, rng);
    EXPECT_EQ(drawn.size(), 3u);
    Mt19937 again(3);
    EXPECT_EQ(drawn, draw_subset(7, 3, again));
    // The minimum of one row must not apply when there are no rows to draw from.
    EXPECT_TRUE(iteration_rows(0, 0.5, rng).empty());
}

TEST(IterationRows, SampleSizeIsAtLeastOneRow) {
    EXPECT_EQ(row_sample_size(10, 0.55), 5);
    EXPECT_EQ(row_sample_size(10, 0.01), 1);
    EXPECT_EQ(row_sample_size(10, 0.0), 1);
    EXPECT_EQ(row_sample_size(10, -0.5), 1);
    // Not-a-number gives the minimum here, whereas iteration_rows takes all rows for it and draws
    // nothing.
    EXPECT_EQ(row_sample_size(10, kNaN), 1);
    EXPECT_EQ(row_sample_size(2000000000, 0.999), 1998000000);
}

}  // namespace
}  // namespace vantrel
