/*
 * Turns a node's gradients into a weighted two-class problem, and finds which features vary among
 * its rows. No result is returned when the total weight is negligible.
 */
#include "node_prep.h"

#include <cmath>
#include <cstddef>
#include <limits>

namespace vantrel {

std::optional<NodePrep> prepare_node(const NodeStats& stats, const double* X, int32_t d,
                                     const std::vector<int32_t>& rows) {
    const std::size_t n = rows.size();
    NodePrep prep;
    prep.weight.resize(n);
    double mass = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        prep.weight[i] = std::fabs(stats.g[i]) * stats.w[i];
        mass += prep.weight[i];
    }
    // A not-a-number mass fails this test and the node goes on to the split searches.
    if (mass <= 1e-15) return std::nullopt;
    prep.label.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // With g = {-2, 1} and w = {1, 2}, the raw weights are 2 and 2, the mass 4, and both
        // become 0.5.
        prep.weight[i] /= mass;
        prep.label[i] = stats.g[i] > 0 ? 1 : 0;
    }
    prep.feature_min.assign(d, std::numeric_limits<double>::infinity());
    prep.feature_max.assign(d, -std::numeric_limits<double>::infinity());
    for (std::size_t i = 0; i < n; ++i) {
        const double* row = X + std::ptrdiff_t(rows[i]) * d;
        for (int32_t j = 0; j < d; ++j) {
            // Not-a-number values fail both comparisons and are skipped. A column without any
            // number keeps min = +inf and max = -inf, so it counts as uninformative.
            if (row[j] < prep.feature_min[j]) prep.feature_min[j] = row[j];
            if (row[j] > prep.feature_max[j]) prep.feature_max[j] = row[j];
        }
    }
    prep.informative.resize(d);
    for (int32_t j = 0; j < d; ++j) {
        prep.informative[j] = prep.feature_max[j] > prep.feature_min[j] ? 1 : 0;
        if (prep.informative[j]) prep.any_informative = true;
    }
    return prep;
}

}  // namespace vantrel
