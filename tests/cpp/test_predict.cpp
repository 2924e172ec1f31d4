/*
 * Checks that a prediction has the same values by whichever route it is computed: limited to the
 * first iterations, from a copy of the model cut to those trees, stage by stage through
 * StagedScores, or on several threads. The helpers fit small models on random rows, and the tests
 * score those rows along two routes and compare. Two further tests let the poll callback throw and
 * expect the exception to reach the caller, after which a StagedScores object yields no more
 * stages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/boosting/classifier_fit.h"
#include "core/boosting/regressor_fit.h"
#include "core/predictor/forest_sum.h"
#include "core/predictor/predict.h"
#include "core/predictor/staged_scores.h"

namespace vantrel {
namespace {

constexpr int32_t kRows = 300;  // more than one block of rows
constexpr int32_t kFeatures = 3;
constexpr int32_t kIterations = 4;

std::vector<double> features() {
    // The fixed seed makes the rows repeatable with a given standard library. The distribution's
    // algorithm is left to the library, so the tests compare two results from the same rows and
    // not stored numbers.
    std::mt19937 rng(3);
    std::normal_distribution<double> normal;
    std::vector<double> X(size_t(kRows) * kFeatures);
    for (double& v : X) v = normal(rng);
    return X;
}

TrainingSet training(const std::vector<double>& X) {
    return TrainingSet{X.data(), kRows, kFeatures, std::vector<double>(kRows, 1.0)};
}

VantrelClassifierCore fitted_classifier(const std::vector<double>& X, int32_t n_classes) {
    std::vector<int32_t> y(kRows);
    // The label mixes the sign of the first feature with the row number, and the next loop wraps
    // it into range. With 3 classes, row 5 and a positive feature give 1 + 2 = 3, which becomes 0.
    for (int32_t i = 0; i < kRows; ++i) y[i] = (X[size_t(i) * kFeatures] > 0) + i % n_classes;
    for (int32_t& label : y) label %= n_classes;
    VantrelClassifierCore est;
    est.params.n_estimators = kIterations;
    fit_classifier(est, training(X), y.data(), n_classes, {}, nullptr, {});
    return est;
}

// The model with only the trees of its first `iterations` iterations.
ClassifierModel first_iterations(ClassifierModel model, int32_t iterations) {
    // Trees are stored iteration by iteration, so a prefix of the list is a shorter model: with 3
    // trees per iteration, 2 iterations keep 6. The model was taken by value, so the caller's copy
    // stays whole.
    model.trees.resize(size_t(iterations) * size_t(model.trees_per_iteration));
    return model;
}

TEST(StagedPrediction, FirstIterationsEqualTheTruncatedModel) {
    const std::vector<double> X = features();
    for (int32_t n_classes : {2, 3, 5}) {
        const ClassifierModel model = fitted_classifier(X, n_classes).model;
        ASSERT_EQ(model.trees.size(), size_t(kIterations) * size_t(model.trees_per_iteration));
        for (int32_t it = 0; it <= kIterations; ++it) {
            const ClassifierModel cut = first_iterations(model, it);
            // The options are the poll callback, here empty, then the number of iterations. Zero
            // is covered too and leaves only the base scores.
            EXPECT_EQ(predict_proba(model, X.data(), kRows, {{}, it}),
                      predict_proba(cut, X.data(), kRows))
                << n_classes << " classes, " << it << " iterations";
        }
        // Asking for more iterations than the model has uses all of them, while a negative number
        // is an error.
        EXPECT_EQ(predict_proba(model, X.data(), kRows, {{}, kIterations + 7}),
                  predict_proba(model, X.data(), kRows));
        EXPECT_THROW(predict_proba(model, X.data(), kRows, {{}, -1}), std::invalid_argument);
    }
}

TEST(StagedPrediction, RegressorSumsTheFirstTrees) {
    const std::vector<double> X = features();
    std::vector<double> y(kRows);
    for (int32_t i = 0; i < kRows; ++i) y[i] = std::sin(X[size_t(i) * kFeatures]);
    VantrelRegressorCore est;
    est.params.n_estimators = kIterations;
    fit_regressor(est, training(X), y.data(), {}, nullptr, {});
    for (int32_t it = 0; it <= kIterations; ++it) {
        RegressorModel cut = est.model;
        // A regressor grows one tree per iteration, so the iteration count is also the tree count.
        cut.trees.resize(size_t(it));
        EXPECT_EQ(predict_regressor(est.model, X.data(), kRows, {{}, it}),
                  predict_regressor(cut, X.data(), kRows));
    }
}

// Unlike == on vectors, this tells -0.0 from 0.0. The sizes are compared first, so memcmp stays
// inside both buffers.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Takes a copy, so the values can be compared as a vector apart from the object's own buffer.
std::vector<double> current(const StagedScores& staged) {
    return std::vector<double>(staged.scores(), staged.scores() + staged.size());
}

TEST(StagedScores, EachStageHasTheBitsOfAPredictionFromItsIterations) {
    const std::vector<double> X = features();
    const int32_t n = kRows - 1;  // a ragged last block
    std::vector<double> y(kRows);
    for (int32_t i = 0; i < kRows; ++i) y[i] = std::sin(X[size_t(i) * kFeatures]);
    VantrelRegressorCore regressor;
    const int32_t iterations = 40;  // more stages than one pass over the rows serves
    regressor.params.n_estimators = iterations;
    fit_regressor(regressor, training(X), y.data(), {}, nullptr, {});
    for (const int32_t threads : {1, 3}) {
        StagedScores staged(regressor.model.trees, kFeatures, forest_sum(regressor.model),
                            X.data(), n, threads);
        // Before the first call of next() the object already holds the scores of zero iterations.
        EXPECT_TRUE(same_bits(current(staged),
                              predict_regressor(regressor.model, X.data(), n, {{}, 0})));
        // Stages handed to the caller keep their scores while later ones are computed.
        std::vector<std::pair<int32_t, std::unique_ptr<double[]>>> released;
        for (int32_t it = 1; it <= iterations; ++it) {
            ASSERT_TRUE(staged.next());
            EXPECT_TRUE(same_bits(current(staged),
                                  predict_regressor(regressor.model, X.data(), n, {{}, it})))
                << it << " iterations, " << threads << " threads";
            // Taking the array away must not disturb the stages that follow. This happens after
            // the comparison above and collects iterations 3, 6 and so on up to 39.
            if (it % 3 == 0) released.emplace_back(it, staged.release());
        }
        // All 40 stages have been served, so the 41st call reports the end.
        EXPECT_FALSE(staged.next());
        // Checked only after the last stage, when a buffer that was reused would hold later
        // scores.
        for (const auto& [it, scores] : released) {
            EXPECT_TRUE(same_bits(std::vector<double>(scores.get(), scores.get() + n),
                                  predict_regressor(regressor.model, X.data(), n, {{}, it})))
                << it;
        }
    }
    for (const int32_t n_classes : {1, 2, 3}) {
        const ClassifierModel model = fitted_classifier(X, n_classes).model;
        StagedScores staged(model.trees, kFeatures, forest_sum(model), X.data(), n, 2);
        int32_t it = 1;
        // The counter rises after each stage served, so it ends one above their number, hence the
        // it - 1 below.
        for (; staged.next(); ++it) {
            const std::vector<double> raw =
                n_classes == 2 ? predict_raw(model, X.data(), n, {{}, it})
                               : predict_raw_multi(model, X.data(), n, {{}, it});
            EXPECT_TRUE(same_bits(current(staged), raw)) << n_classes << " classes, " << it;
            // Turning a stage's raw scores into probabilities must match predicting them directly,
            // bit for bit.
            EXPECT_TRUE(same_bits(probabilities(model, current(staged), n),
                                  predict_proba(model, X.data(), n, {{}, it})));
        }
        EXPECT_EQ(it - 1, kIterations);
    }
}

TEST(StagedScores, APollThatThrowsEndsTheStages) {
    const std::vector<double> X = features();
    const ClassifierModel model = fitted_classifier(X, 3).model;
    // The first stage computes the later ones of its batch too; a throwing poll ends them all.
    StagedScores interrupted(model.trees, kFeatures, forest_sum(model), X.data(), kRows, 1);
    EXPECT_THROW(interrupted.next([] { throw std::runtime_error("interrupted"); }),
                 std::runtime_error);
    // This call has no poll and the model has four iterations, yet nothing more is served after
    // the exception.
    EXPECT_FALSE(interrupted.next());
}

TEST(Prediction, APollThatThrowsAbandonsTheSum) {
    const std::vector<double> X = features();
    const ClassifierModel model = fitted_classifier(X, 3).model;
    const Poll interrupt = [] { throw std::runtime_error("interrupted"); };
    // With four threads too, the exception has to arrive in the thread that called the prediction.
    for (const int32_t threads : {1, 4}) {
        EXPECT_THROW(predict_raw_multi(model, X.data(), kRows, {interrupt, kAllIterations, threads}),
                     std::runtime_error);
    }
}

TEST(Prediction, EveryThreadCountGivesTheSameValues) {
    const std::vector<double> X = features();
    // Enough rows for runs of blocks on several threads, with a ragged last block.
    std::vector<double> many;
    for (int32_t copy = 0; copy < 40; ++copy) many.insert(many.end(), X.begin(), X.end());
    // Index 7 is feature 1 of row 2, since 7 = 2 * 3 + 1. NaN never equals itself, so the
    // comparisons below hold only if that row still gets ordinary numbers as probabilities.
    many[7] = std::nan("");
    // Forty copies of 300 rows less 11 leave 11989 rows.
    const int32_t n = kRows * 40 - 11;
    for (const int32_t n_classes : {2, 3}) {
        const ClassifierModel model = fitted_classifier(X, n_classes).model;
        const std::vector<double> serial = predict_proba(model, many.data(), n);
        for (const int32_t threads : {2, 3, 8}) {
            EXPECT_EQ(predict_proba(model, many.data(), n, {{}, kAllIterations, threads}), serial)
                << n_classes << " classes, " << threads << " threads";
        }
    }
}

}  // namespace
}  // namespace vantrel
