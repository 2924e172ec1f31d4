/*
 * Pins score_bound to the largest absolute base score plus, for each tree, its largest absolute
 * leaf value after scaling. Models are filled in by hand from one-split trees, so the expected
 * sums can be worked out directly. A second test requires a non-finite result when a term is not
 * finite or the sum overflows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/predictor/score_bound.h"

namespace vantrel {
namespace {

// A tree of one split over two leaves of the given values.
Tree stump(double left, double right) {
    Tree tree;
    tree.root = 0;
    tree.nodes.resize(3);
    tree.nodes[0].is_leaf = false;
    tree.nodes[0].value = 1e308;  // a split's value is not an output
    tree.nodes[0].coef = {1.0};
    tree.nodes[0].left = 1;
    tree.nodes[0].right = 2;
    tree.nodes[1].value = left;
    tree.nodes[2].value = right;
    return tree;
}

TEST(ScoreBound, SumsTheLargestScaledLeafOfEveryTreeOnTheLargestBase) {
    RegressorModel regressor;
    regressor.base_score = -3.0;
    regressor.learning_rate = 0.5;
    regressor.trees = {stump(-4.0, 2.0), stump(1.0, 6.0)};
    EXPECT_EQ(score_bound(regressor), 3.0 + 2.0 + 3.0);

    ClassifierModel classifier;
    classifier.base_scores = {1.0, -5.0, 2.0};
    classifier.learning_rate = 0.5;
    classifier.tree_scale = 0.5;
    classifier.trees = {stump(8.0, -16.0), stump(0.0, 0.0)};
    // The largest base magnitude is 5; the first tree adds 16 * 0.5 * 0.5 = 4, with both scales
    // applied, and the second adds 0.
    EXPECT_EQ(score_bound(classifier), 5.0 + 4.0);
}

TEST(ScoreBound, IsNotFiniteWhenAnOutputCanOverflowOrIsNotANumber) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double base;
        std::vector<Tree> trees;
    };
    // The NaN leaf sits in the middle tree so that later finite trees cannot hide it. In the last
    // two cases each term is finite, but 1e308 + 1e308 exceeds the double range.
    for (const Case& c : {Case{0.0, {stump(1.0, 2.0), stump(nan, 1.0), stump(3.0, 4.0)}},
                          Case{nan, {stump(1.0, 2.0)}}, Case{-inf, {}},
                          Case{0.0, {stump(1e308, 0.0), stump(0.0, -1e308)}},
                          Case{1e308, {stump(1e308, 0.0)}}}) {
        RegressorModel model;
        model.base_score = c.base;
        model.learning_rate = 1.0;
        model.trees = c.trees;
        EXPECT_FALSE(std::isfinite(score_bound(model))) << c.base;
    }
}

}  // namespace
}  // namespace vantrel
