#include "node_prep.h"

#include <cmath>
#include <cstddef>
#include <limits>

#include "core/vector_kernel.h"

namespace vantrel {

namespace {

// Running minimum and maximum of each feature, vectorised across the features of a row.
VANTREL_VECTOR_KERNEL
void feature_ranges(const double* X, int32_t d, const int32_t* rows, int32_t n, double* lo,
                    double* hi) {
    for (int32_t i = 0; i < n; ++i) {
        const double* row = X + std::ptrdiff_t(rows[i]) * d;
        for (int32_t j = 0; j < d; ++j) {
            // A not-a-number value fails both tests and changes neither.
            lo[j] = row[j] < lo[j] ? row[j] : lo[j];
            hi[j] = row[j] > hi[j] ? row[j] : hi[j];
        }
    }
}

}  // namespace

bool prepare_node(const NodeStats& stats, const double* X, int32_t d, const int32_t* rows,
                  int32_t n, NodePrep& prep) {
    prep.weight.resize(n);
    double mass = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        prep.weight[i] = std::fabs(stats.g[i]) * stats.w[i];
        mass += prep.weight[i];
    }
    // A not-a-number mass fails this test and the node goes on to the split searches.
    if (mass <= 1e-15) return false;
    prep.label.resize(n);
    for (int32_t i = 0; i < n; ++i) {
        prep.weight[i] /= mass;
        prep.label[i] = stats.g[i] > 0 ? 1 : 0;
    }
    prep.feature_min.assign(d, std::numeric_limits<double>::infinity());
    prep.feature_max.assign(d, -std::numeric_limits<double>::infinity());
    feature_ranges(X, d, rows, n, prep.feature_min.data(), prep.feature_max.data());
    prep.informative.resize(d);
    prep.any_informative = false;
    for (int32_t j = 0; j < d; ++j) {
        prep.informative[j] = prep.feature_max[j] > prep.feature_min[j] ? 1 : 0;
        if (prep.informative[j]) prep.any_informative = true;
    }
    return true;
}

}  // namespace vantrel
