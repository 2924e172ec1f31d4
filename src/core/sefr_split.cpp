#include "sefr_split.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>

#include "evaluate_tree.h"

namespace vantrel {

namespace {

double clamp_coefficient(double c) {
    if (!(std::fabs(c) <= std::numeric_limits<double>::max())) return 0.0;
    c = c < 10000 ? c : 10000;
    return c > -10000 ? c : -10000;
}

// Everything after the scaled matrix: its allocations are allowed to fail.
SplitCandidate fit_and_scan(const NodeStats& stats, const NodePrep& prep, const double* X,
                            int32_t d, const std::vector<int32_t>& rows, double reg_lambda,
                            int32_t min_samples_leaf, const std::vector<double>& z,
                            std::vector<double>& coef, std::vector<double>& proj) {
    const std::size_t n = rows.size();
    // Per class: the weight total and the weighted sum of every scaled feature.
    std::vector<double> sum1(d, 0.0);
    std::vector<double> sum0(d, 0.0);
    double mass1 = 0.0;
    double mass0 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = prep.weight[i];
        const double* zi = z.data() + i * std::size_t(d);
        const bool positive = prep.label[i] == 1;
        double& mass = positive ? mass1 : mass0;
        std::vector<double>& sums = positive ? sum1 : sum0;
        mass += a;
        for (int32_t j = 0; j < d; ++j) sums[j] = std::fma(a, zi[j], sums[j]);
    }
    // Only zero sample weights can empty a class here; with one class there is nothing to fit.
    if (mass1 <= 0 || mass0 <= 0) return SplitCandidate{};

    for (int32_t j = 0; j < d; ++j) {
        const double m1 = sum1[j] / mass1;
        const double m0 = sum0[j] / mass0;
        const double s = (m1 - m0) / ((m0 + m1) + 1e-7);
        // The threshold absorbs the range offsets, so only the scale is undone.
        if (prep.informative[j]) coef[j] = s / (prep.feature_max[j] - prep.feature_min[j]);
        coef[j] = clamp_coefficient(coef[j]);
    }
    for (std::size_t i = 0; i < n; ++i) {
        proj[i] = row_dot(X + std::ptrdiff_t(rows[i]) * d, coef.data(), d);
    }

    const int64_t msl = std::max(min_samples_leaf, 1);
    if (static_cast<int64_t>(n) < 2 * msl) return SplitCandidate{};
    ScanWorkspace work(n);
    return scan_thresholds(proj.data(), stats, reg_lambda, static_cast<int32_t>(msl),
                           std::nullopt, work);
}

}  // namespace

SplitCandidate sefr_split(const NodeStats& stats, const NodePrep& prep, const double* X, int32_t d,
                          const std::vector<int32_t>& rows, double reg_lambda,
                          int32_t min_samples_leaf, std::vector<double>& coef,
                          std::vector<double>& proj) {
    const std::size_t n = rows.size();
    // Features scaled into 0..1 over the node; non-informative columns stay 0.
    std::vector<double> z(n * std::size_t(d), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double* row = X + std::ptrdiff_t(rows[i]) * d;
        double* zi = z.data() + i * std::size_t(d);
        for (int32_t j = 0; j < d; ++j) {
            if (prep.informative[j]) {
                zi[j] = (row[j] - prep.feature_min[j]) /
                        (prep.feature_max[j] - prep.feature_min[j]);
            }
        }
    }
    try {
        return fit_and_scan(stats, prep, X, d, rows, reg_lambda, min_samples_leaf, z, coef, proj);
    } catch (const std::bad_alloc&) {
        // A node that cannot afford its hyperplane falls back to what the split mode offers.
        return SplitCandidate{};
    }
}

}  // namespace vantrel
