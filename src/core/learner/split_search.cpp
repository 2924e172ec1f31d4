#include "split_search.h"

#include <algorithm>
#include <cmath>

#include "core/kernels/vector_kernel.h"
#include "core/threads/grains.h"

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

struct BestCut {
    double gain = -std::numeric_limits<double>::infinity();
    int64_t k = -1;
};

// The earliest largest finite gain of the cuts from first to last between strictly
// increasing keys.
BestCut best_cut(const double* key, const double* gain, int64_t first, int64_t last) {
    BestCut best;
    for (int64_t k = first; k <= last; ++k) {
        if (!(key[k] < key[k + 1])) continue;
        if (std::fabs(gain[k]) <= std::numeric_limits<double>::max() && best.gain < gain[k]) {
            best.gain = gain[k];
            best.k = k;
        }
    }
    return best;
}

}  // namespace

SplitCandidate scan_sorted(int64_t n, double reg_lambda, int32_t msl,
                           const std::optional<NodeTotals>& totals, ScanWorkspace& work,
                           ThreadPool& pool) {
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
        const Chunks chunks(last - first + 1, kRowGrain, pool.size());
        std::vector<BestCut> bests(chunks.count);
        pool.run(chunks.count, [&](int32_t c) {
            const int64_t b = first + chunks.begin(c);
            const int64_t e = first + chunks.end(c) - 1;
            cut_gains(wg, wh, b, e, sums.g, reg_lambda, p, gain);
            bests[c] = best_cut(key, gain, b, e);
        });
        // The chunks in order, a later one only with a strictly larger gain: the earliest
        // best, as one scan finds it.
        for (const BestCut& chunk : bests) {
            if (best < chunk.gain) {
                best = chunk.gain;
                best_k = chunk.k;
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
                               ScanWorkspace& work, ThreadPool& pool) {
    const int32_t n = static_cast<int32_t>(stats.g.size());
    work.reserve(n);
    stable_order(key, n, work.order.data(), work.radix, pool);
    parallel_for(pool, n, kRowGrain, [&](int64_t b, int64_t e) {
        for (int64_t k = b; k < e; ++k) {
            const int32_t i = work.order[k];
            work.key[k] = key[i];
            work.wg[k] = stats.w[i] * stats.g[i];
            work.wh[k] = stats.w[i] * stats.h[i];
        }
    });
    return scan_sorted(n, reg_lambda, msl, totals, work, pool);
}

}  // namespace vantrel
