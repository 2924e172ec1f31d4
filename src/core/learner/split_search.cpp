#include "split_search.h"

#include <algorithm>
#include <cmath>

#include "core/vector_kernel.h"

namespace vantrel {

ScanWorkspace::ScanWorkspace(std::size_t n) { reserve(n); }

void ScanWorkspace::reserve(std::size_t n) {
    // gain grows last: after a resize that ran out of memory the others may be short.
    if (gain.size() >= n) return;
    order.resize(n);
    key.resize(n);
    wg.resize(n);
    wh.resize(n);
    gain.resize(n);
}

namespace {

// The prefix sums of w g and w h in key order, in place, one addition per entry in order.
void prefix_sums(double* wg, double* wh, int64_t n) {
    double gl = 0.0;
    double hl = 0.0;
    for (int64_t k = 0; k < n; ++k) {
        wg[k] = gl += wg[k];
        wh[k] = hl += wh[k];
    }
}

// The gain of every cut from first to last; each is its own expression, so they are
// computed side by side.
VANTREL_VECTOR_KERNEL
void cut_gains(const double* __restrict gl, const double* __restrict hl, int64_t first,
               int64_t last, double g_total, double reg_lambda, double p,
               double* __restrict gain) {
    for (int64_t k = first; k <= last; ++k) gain[k] = split_gain(gl[k], hl[k], g_total, reg_lambda, p);
}

}  // namespace

SplitCandidate scan_sorted(int64_t n, double reg_lambda, int32_t msl,
                           const std::optional<NodeTotals>& totals, ScanWorkspace& work) {
    const double* key = work.key.data();
    double* wg = work.wg.data();
    double* wh = work.wh.data();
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
    double best = -std::numeric_limits<double>::infinity();
    int64_t best_k = -1;
    // Cuts after entry k leave k + 1 entries left and n - 1 - k right.
    const int64_t first = std::max<int64_t>(int64_t(msl) - 1, 0);
    const int64_t last = std::min<int64_t>(n - 1 - int64_t(msl), n - 2);
    if (first <= last) {
        prefix_sums(wg, wh, last + 1);
        double* gain = work.gain.data();
        cut_gains(wg, wh, first, last, sums.g, reg_lambda, p, gain);
        for (int64_t k = first; k <= last; ++k) {
            if (!(key[k] < key[k + 1])) continue;
            if (std::fabs(gain[k]) <= std::numeric_limits<double>::max() && best < gain[k]) {
                best = gain[k];
                best_k = k;
            }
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
    return scan_sorted(n, reg_lambda, msl, totals, work);
}

}  // namespace vantrel
