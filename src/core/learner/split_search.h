// The regularised second-order split gain and the threshold scan shared by the SEFR and
// axis-aligned split searches.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/threads/thread_pool.h"
#include "node_stats.h"
#include "radix_order.h"

namespace vantrel {

// No candidate is carried in-band: a gain of -inf, a threshold that is not a number (the
// axis search reports 0 instead) and a feature of -1.
struct SplitCandidate {
    double gain = -std::numeric_limits<double>::infinity();
    double threshold = std::numeric_limits<double>::quiet_NaN();
    int32_t feature = -1;
};

// Buffers for the scans of a fit, grown to the largest node and reused.
struct ScanWorkspace {
    explicit ScanWorkspace(std::size_t n = 0);
    void reserve(std::size_t n);
    std::vector<int32_t> order;  // positions in ascending key order
    std::vector<double> key;     // the keys in that order
    std::vector<double> wg;      // w g in that order
    std::vector<double> wh;      // w h in that order
    std::vector<double> gain;    // the gain of each cut
    RadixScratch radix;
};

// Gain of sending the prefix with sums gl, hl left, with parent denominator
// p = (reg_lambda + 1e-12) + H.
inline double split_gain(double gl, double hl, double g_total, double reg_lambda, double p) {
    const double gr = g_total - gl;
    return (gl * gl / ((reg_lambda + hl) + 1e-12) + gr * gr / ((p - hl) + 1e-12)) -
           g_total * g_total / p;
}

// Best threshold over the first n entries of work.key, already in ascending order
// (not-a-number keys last), with their products w g and w h in work.wg and work.wh (which
// the scan overwrites). Only strictly increasing neighbours with at least msl entries on
// each side are candidates, and the earliest best wins. Without totals, G and H are summed
// in key order. The gain is the best found; the threshold, the midpoint of the winning
// neighbours, is not a number unless that gain is positive. The sums run in order on the
// calling thread; the gains of large scans are shared out on the pool.
SplitCandidate scan_sorted(int64_t n, double reg_lambda, int32_t msl,
                           const std::optional<NodeTotals>& totals, ScanWorkspace& work,
                           ThreadPool& pool);

// scan_sorted over key (one per position of stats) after a stable sort by key, not-a-number
// keys after every number.
SplitCandidate scan_thresholds(const double* key, const NodeStats& stats, double reg_lambda,
                               int32_t msl, const std::optional<NodeTotals>& totals,
                               ScanWorkspace& work, ThreadPool& pool);

}  // namespace vantrel
