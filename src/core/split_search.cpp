/*
 * Finds the best cut of one key over a node's positions by sorting them and sweeping prefix sums
 * of w g and w h from left to right. scan_thresholds has order_by_key fill the workspace order,
 * gathers both products in that order, and rates each admissible cut with split_gain. Every scan
 * overwrites the workspace, so it can serve one scan after another but not two at once, and its
 * buffers need at least as many entries as the node has positions.
 */
#include "split_search.h"

#include <algorithm>
#include <cmath>

namespace vantrel {

ScanWorkspace::ScanWorkspace(std::size_t n) : order(n), wg(n), wh(n) {}

double split_gain(double gl, double hl, double g_total, double reg_lambda, double p) {
    // The right side comes by subtraction, so callers only keep left sums. With gl 2, hl 1,
    // g_total 0, reg_lambda 1 and H 2, p is about 3 and the gain about 4/2 + 4/2 - 0 = 4.
    const double gr = g_total - gl;
    return (gl * gl / ((reg_lambda + hl) + 1e-12) + gr * gr / ((p - hl) + 1e-12)) -
           g_total * g_total / p;
}

namespace {

// Stable ascending order of the positions by key; not-a-number keys follow all numbers in
// position order, so the sort itself only ever compares numbers.
void order_by_key(const double* key, int32_t n, std::vector<int32_t>& order) {
    // Keys 3, NaN, 1 give positions 0, 2, then 1; sorting the first two leaves 2, 0, 1. A NaN
    // inside the sort would break the strict weak ordering std::stable_sort requires.
    int32_t numbers = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (!std::isnan(key[i])) order[numbers++] = i;
    }
    int32_t tail = numbers;
    for (int32_t i = 0; i < n; ++i) {
        if (std::isnan(key[i])) order[tail++] = i;
    }
    std::stable_sort(order.begin(), order.begin() + numbers,
                     [key](int32_t a, int32_t b) { return key[a] < key[b]; });
}

}  // namespace

SplitCandidate scan_thresholds(const double* key, const NodeStats& stats, double reg_lambda,
                               int32_t msl, const std::optional<NodeTotals>& totals,
                               ScanWorkspace& work) {
    const int64_t n = static_cast<int64_t>(stats.g.size());
    order_by_key(key, static_cast<int32_t>(n), work.order);
    for (int64_t k = 0; k < n; ++k) {
        const int32_t i = work.order[k];
        work.wg[k] = stats.w[i] * stats.g[i];
        work.wh[k] = stats.w[i] * stats.h[i];
    }
    NodeTotals sums;
    if (totals) {
        sums = *totals;
    } else {
        for (int64_t k = 0; k < n; ++k) {
            sums.g += work.wg[k];
            sums.h += work.wh[k];
        }
    }
    const double p = (reg_lambda + 1e-12) + sums.h;
    double gl = 0.0;
    double hl = 0.0;
    double best = -std::numeric_limits<double>::infinity();
    int64_t best_k = -1;
    // Stops one short of the end so that the right side is never empty.
    for (int64_t k = 0; k + 1 < n; ++k) {
        gl += work.wg[k];
        hl += work.wh[k];
        // With n = 5 and k = 1 the sides hold 2 and 3, so msl 2 passes and msl 3 does not. The
        // negated comparison also rejects equal keys and any pair involving NaN. The sums above
        // must grow before this skip, or later prefixes would lack position k.
        const int64_t smaller_child = std::min(k + 1, n - 1 - k);
        if (smaller_child < msl || !(key[work.order[k]] < key[work.order[k + 1]])) continue;
        const double gain = split_gain(gl, hl, sums.g, reg_lambda, p);
        // The first test is false for NaN and for infinities, so neither can become the best gain.
        if (std::fabs(gain) <= std::numeric_limits<double>::max() && best < gain) {
            best = gain;
            best_k = k;
        }
    }
    SplitCandidate result;
    result.gain = best;
    if (best_k >= 0 && best > 0) {
        result.threshold = (key[work.order[best_k + 1]] + key[work.order[best_k]]) * 0.5;
    }
    return result;
}

}  // namespace vantrel
