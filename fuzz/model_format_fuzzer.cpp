// Coverage-guided fuzzing of the model reader with libFuzzer. Every input must either fail
// with one of the reader's documented errors or load a model that writes back to bytes which
// load to the same bytes, whose trees all evaluate and which, once fitted, predicts as the
// prediction methods would (they check only the fitted flag and the column count); the
// sanitizers catch any stray access.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/predictor/predict.h"
#include "io/model_format.h"

namespace {

using namespace vantrel;

[[noreturn]] void fail(const char* what, const char* detail) {
    std::fprintf(stderr, "model_format_fuzzer: %s: %s\n", what, detail);
    std::abort();
}

// Rows mixing ordinary, signed-zero, infinite and not-a-number values.
std::vector<double> probe_rows(int32_t n_features, int32_t n_rows) {
    static const double values[] = {0.0, -0.0, 1.0, -2.5, 1e300, std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN()};
    std::vector<double> X(static_cast<size_t>(n_features) * n_rows);
    for (size_t i = 0; i < X.size(); ++i) X[i] = values[(i * 5 + i / 3) % 7];
    return X;
}

constexpr int32_t kRows = 9;
constexpr int32_t kMaxWidth = 256;  // rows wider than this are not worth building per input

void expect_rows(size_t size, size_t per_row, const char* what) {
    if (size != per_row * kRows) fail("prediction", what);
}

void predict_all(const VantrelRegressorCore& est, const std::vector<double>& X) {
    expect_rows(predict_regressor(est.model, X.data(), kRows).size(), 1, "regressor");
}

void predict_all(const VantrelClassifierCore& est, const std::vector<double>& X) {
    const ClassifierModel& m = est.model;
    const int32_t width = output_width(m);
    const std::vector<double> proba = predict_proba(m, X.data(), kRows);
    expect_rows(proba.size(), width, "probabilities");
    expect_rows(predict_classes(proba, kRows, width).size(), 1, "classes");
    if (m.n_classes == 2) {
        expect_rows(predict_raw(m, X.data(), kRows).size(), 1, "two-class scores");
    } else {
        expect_rows(predict_raw_multi(m, X.data(), kRows).size(), width, "scores");
    }
}

template <class Core>
void use(const Core& est) {
    const int32_t n_features = est.model.n_features;
    if (n_features > kMaxWidth) return;
    const std::vector<double> X = probe_rows(n_features > 0 ? n_features : 0, kRows);
    // Every stored tree, fitted or not, evaluates over the rows: a model of all of them.
    RegressorModel all_trees;
    all_trees.n_features = n_features;
    all_trees.trees = est.model.trees;
    expect_rows(predict_regressor(all_trees, X.data(), kRows).size(), 1, "evaluation");
    // Prediction refuses unfitted estimators and inputs whose width differs from n_features.
    if (est.fitted && n_features >= 0) predict_all(est, X);
}

template <class Core>
void exercise(const uint8_t* data, size_t size, Core (*read)(const char*, size_t)) {
    Core est;
    try {
        est = read(reinterpret_cast<const char*>(data), size);
    } catch (const std::length_error& e) {
        if (std::strcmp(e.what(), "vector::_M_default_append") != 0) fail("length error", e.what());
        return;
    } catch (const std::runtime_error& e) {
        if (std::strncmp(e.what(), "Vantrel deserialize: ", 21) != 0) fail("runtime error", e.what());
        return;
    }
    const std::string bytes = to_bytes(est);
    if (to_bytes(read(bytes.data(), bytes.size())) != bytes) fail("round trip", "bytes differ");
    use(est);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    exercise<VantrelRegressorCore>(data, size, &regressor_from_bytes);
    exercise<VantrelClassifierCore>(data, size, &classifier_from_bytes);
    return 0;
}
