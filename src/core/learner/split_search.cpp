#include "split_search.h"

#include <algorithm>
#include <cmath>

namespace vantrel {

ScanWorkspace::ScanWorkspace(std::size_t n) { reserve(n); }

void ScanWorkspace::reserve(std::size_t n) {
    if (order.size() >= n) return;
    order.resize(n);
    key.resize(n);
    wg.resize(n);
    wh.resize(n);
}

SplitCandidate scan_sorted(const double* key, const double* wg, const double* wh, int64_t n,
                           double reg_lambda, int32_t msl, const std::optional<NodeTotals>& totals) {
    NodeTotals sums;
    if (totals) {
        sums = *totals;
    } else {
        for (int64_t k = 0; k < n; ++k) {
            sums.g += wg[k];
            sums.h += wh[k];
        }
    }
    const double p = (reg_lambda + 1e-12) + sums.h;
    double gl = 0.0;
    double hl = 0.0;
    double best = -std::numeric_limits<double>::infinity();
    int64_t best_k = -1;
    for (int64_t k = 0; k + 1 < n; ++k) {
        gl += wg[k];
        hl += wh[k];
        const int64_t smaller_child = std::min(k + 1, n - 1 - k);
        if (smaller_child < msl || !(key[k] < key[k + 1])) continue;
        const double gain = split_gain(gl, hl, sums.g, reg_lambda, p);
        if (std::fabs(gain) <= std::numeric_limits<double>::max() && best < gain) {
            best = gain;
            best_k = k;
        }
    }
    SplitCandidate result;
    result.gain = best;
    if (best_k >= 0 && best > 0) result.threshold = (key[best_k + 1] + key[best_k]) * 0.5;
    return result;
}

SplitCandidate scan_thresholds(const double* key, const NodeStats& stats, double reg_lambda,
                               int32_t msl, const std::optional<NodeTotals>& totals,
                               ScanWorkspace& work) {
    const int32_t n = static_cast<int32_t>(stats.g.size());
    work.reserve(n);
    stable_order(key, n, work.order.data(), work.radix);
    for (int32_t k = 0; k < n; ++k) {
        const int32_t i = work.order[k];
        work.key[k] = key[i];
        work.wg[k] = stats.w[i] * stats.g[i];
        work.wh[k] = stats.w[i] * stats.h[i];
    }
    return scan_sorted(work.key.data(), work.wg.data(), work.wh.data(), n, reg_lambda, msl,
                       totals);
}

}  // namespace vantrel
