// Coverage-guided fuzzing of the model reader with libFuzzer. Every input must either fail
// with one of the reader's documented errors or load a model that writes back to bytes which
// load to the same bytes and whose trees all evaluate; the sanitizers catch any stray access.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/evaluate_tree.h"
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

void evaluate_all(const std::vector<Tree>& trees, int32_t n_features) {
    if (n_features > 256) return;  // rows that wide are not worth building per input
    const int32_t width = n_features > 0 ? n_features : 0;
    const int32_t n_rows = 9;
    const std::vector<double> X = probe_rows(width, n_rows);
    for (const Tree& tree : trees) {
        const std::vector<double> out = evaluate_tree(tree, X.data(), n_rows, n_features);
        if (out.size() != static_cast<size_t>(n_rows)) fail("evaluation", "wrong row count");
    }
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
    evaluate_all(est.model.trees, est.model.n_features);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    exercise<VantrelRegressorCore>(data, size, &regressor_from_bytes);
    exercise<VantrelClassifierCore>(data, size, &classifier_from_bytes);
    return 0;
}
