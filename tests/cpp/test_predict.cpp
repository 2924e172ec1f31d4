#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/boosting/classifier_fit.h"
#include "core/boosting/regressor_fit.h"
#include "core/predictor/predict.h"

namespace vantrel {
namespace {

constexpr int32_t kRows = 300;  // more than one block of rows
constexpr int32_t kFeatures = 3;
constexpr int32_t kIterations = 4;

std::vector<double> features() {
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
    std::vector<int64_t> y(kRows);
    for (int32_t i = 0; i < kRows; ++i) y[i] = (X[size_t(i) * kFeatures] > 0) + i % n_classes;
    for (int64_t& label : y) label %= n_classes;
    VantrelClassifierCore est;
    est.params.n_estimators = kIterations;
    fit_classifier(est, training(X), y.data(), n_classes, {}, nullptr, {});
    return est;
}

// The model with only the trees of its first `iterations` iterations.
ClassifierModel first_iterations(ClassifierModel model, int32_t iterations) {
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
            EXPECT_EQ(predict_proba(model, X.data(), kRows, {}, it),
                      predict_proba(cut, X.data(), kRows))
                << n_classes << " classes, " << it << " iterations";
        }
        EXPECT_EQ(predict_proba(model, X.data(), kRows, {}, kIterations + 7),
                  predict_proba(model, X.data(), kRows));
        EXPECT_THROW(predict_proba(model, X.data(), kRows, {}, -1), std::invalid_argument);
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
        cut.trees.resize(size_t(it));
        EXPECT_EQ(predict_regressor(est.model, X.data(), kRows, {}, it),
                  predict_regressor(cut, X.data(), kRows));
    }
}

TEST(Prediction, APollThatThrowsAbandonsTheSum) {
    const std::vector<double> X = features();
    const ClassifierModel model = fitted_classifier(X, 3).model;
    const Poll interrupt = [] { throw std::runtime_error("interrupted"); };
    for (const int32_t threads : {1, 4}) {
        EXPECT_THROW(predict_raw_multi(model, X.data(), kRows, interrupt, kAllIterations, threads),
                     std::runtime_error);
    }
}

TEST(Prediction, EveryThreadCountGivesTheSameValues) {
    const std::vector<double> X = features();
    // Enough rows for runs of blocks on several threads, with a ragged last block.
    std::vector<double> many;
    for (int32_t copy = 0; copy < 40; ++copy) many.insert(many.end(), X.begin(), X.end());
    many[7] = std::nan("");
    const int32_t n = kRows * 40 - 11;
    for (const int32_t n_classes : {2, 3}) {
        const ClassifierModel model = fitted_classifier(X, n_classes).model;
        const std::vector<double> serial = predict_proba(model, many.data(), n);
        for (const int32_t threads : {2, 3, 8}) {
            EXPECT_EQ(predict_proba(model, many.data(), n, {}, kAllIterations, threads), serial)
                << n_classes << " classes, " << threads << " threads";
        }
    }
}

}  // namespace
}  // namespace vantrel
