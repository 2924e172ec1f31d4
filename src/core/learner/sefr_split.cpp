#include "sefr_split.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>

#include "core/vector_kernel.h"

namespace vantrel {

namespace {

double clamp_coefficient(double c) {
    if (!(std::fabs(c) <= std::numeric_limits<double>::max())) return 0.0;
    c = c < 10000 ? c : 10000;
    return c > -10000 ? c : -10000;
}

// Per class, in row order: the weight total and, for every feature at once, the weighted
// sum of the value scaled into 0..1 (0 for a feature constant over the node).
VANTREL_VECTOR_KERNEL
void class_sums(const NodePrep& prep, const double* X, int32_t d, const int32_t* rows, int32_t n,
                const double* __restrict range, double* __restrict sum1,
                double* __restrict sum0, double& mass1, double& mass0) {
    const double* __restrict lo = prep.feature_min.data();
    const uint8_t* __restrict informative = prep.informative.data();
    for (int32_t i = 0; i < n; ++i) {
        const double a = prep.weight[i];
        const double* __restrict row = X + std::ptrdiff_t(rows[i]) * d;
        const bool positive = prep.label[i] == 1;
        (positive ? mass1 : mass0) += a;
        double* __restrict sums = positive ? sum1 : sum0;
        for (int32_t j = 0; j < d; ++j) {
            const double z = informative[j] ? (row[j] - lo[j]) / range[j] : 0.0;
            sums[j] = std::fma(a, z, sums[j]);
        }
    }
}

// Everything after the node's coefficient and projection arrays: its allocations are
// allowed to fail.
SplitCandidate fit_and_scan(const NodeStats& stats, const NodePrep& prep, const double* X,
                            int32_t d, const int32_t* rows, int32_t n, double reg_lambda,
                            int32_t min_samples_leaf, double* coef, double* proj,
                            SefrScratch& scratch) {
    scratch.sum1.assign(d, 0.0);
    scratch.sum0.assign(d, 0.0);
    scratch.range.resize(d);
    for (int32_t j = 0; j < d; ++j) scratch.range[j] = prep.feature_max[j] - prep.feature_min[j];
    double mass1 = 0.0;
    double mass0 = 0.0;
    class_sums(prep, X, d, rows, n, scratch.range.data(), scratch.sum1.data(),
               scratch.sum0.data(), mass1, mass0);
    // Only zero sample weights can empty a class here; with one class there is nothing to fit.
    if (mass1 <= 0 || mass0 <= 0) return SplitCandidate{};

    for (int32_t j = 0; j < d; ++j) {
        const double m1 = scratch.sum1[j] / mass1;
        const double m0 = scratch.sum0[j] / mass0;
        const double s = (m1 - m0) / ((m0 + m1) + 1e-7);
        // The threshold absorbs the range offsets, so only the scale is undone.
        if (prep.informative[j]) coef[j] = s / scratch.range[j];
        coef[j] = clamp_coefficient(coef[j]);
    }
    project_rows(X, d, rows, n, coef, proj);

    const int64_t msl = std::max(min_samples_leaf, 1);
    if (static_cast<int64_t>(n) < 2 * msl) return SplitCandidate{};
    return scan_thresholds(proj, stats, reg_lambda, static_cast<int32_t>(msl), std::nullopt,
                           scratch.scan);
}

}  // namespace

VANTREL_VECTOR_KERNEL
void project_rows(const double* X, int32_t d, const int32_t* rows, int32_t n, const double* coef,
                  double* proj) {
    constexpr int32_t kBlock = 8;
    for (int32_t i = 0; i < n; i += kBlock) {
        const int32_t rows_here = std::min(kBlock, n - i);
        const double* row[kBlock];
        double sum[kBlock] = {};
        for (int32_t b = 0; b < kBlock; ++b) {
            // A short last block repeats its first row in the unused lanes.
            row[b] = X + std::ptrdiff_t(rows[i + (b < rows_here ? b : 0)]) * d;
        }
        for (int32_t j = 0; j < d; ++j) {
            for (int32_t b = 0; b < kBlock; ++b) sum[b] = std::fma(row[b][j], coef[j], sum[b]);
        }
        for (int32_t b = 0; b < rows_here; ++b) proj[i + b] = sum[b];
    }
}

SplitCandidate sefr_split(const NodeStats& stats, const NodePrep& prep, const double* X, int32_t d,
                          const int32_t* rows, int32_t n, double reg_lambda,
                          int32_t min_samples_leaf, double* coef, double* proj,
                          SefrScratch& scratch) {
    try {
        return fit_and_scan(stats, prep, X, d, rows, n, reg_lambda, min_samples_leaf, coef, proj,
                            scratch);
    } catch (const std::bad_alloc&) {
        // A node that cannot afford its hyperplane falls back to what the split mode offers.
        return SplitCandidate{};
    }
}

}  // namespace vantrel
