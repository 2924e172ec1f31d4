// The regularised second-order split gain and the threshold scan shared by the SEFR and
// axis-aligned split searches.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "node_stats.h"

namespace vantrel {

// No candidate is carried in-band: a gain of -inf, a threshold that is not a number (the
// axis search reports 0 instead) and a feature of -1.
struct SplitCandidate {
    double gain = -std::numeric_limits<double>::infinity();
    double threshold = std::numeric_limits<double>::quiet_NaN();
    int32_t feature = -1;
};

// Node totals sum(w g) and sum(w h).
struct NodeTotals {
    double g = 0.0;
    double h = 0.0;
};

// Buffers for scans over one node, reused across the features of an axis search.
struct ScanWorkspace {
    explicit ScanWorkspace(std::size_t n);
    std::vector<int32_t> order;  // positions in ascending key order
    std::vector<double> wg;      // w g in that order
    std::vector<double> wh;      // w h in that order
};

// Gain of sending the prefix with sums gl, hl left, with parent denominator
// p = (reg_lambda + 1e-12) + H.
double split_gain(double gl, double hl, double g_total, double reg_lambda, double p);

// Best threshold over key (one per position of stats). Positions are ordered by key, stable,
// with not-a-number keys after every number; only strictly increasing neighbours with at
// least msl positions on each side are candidates, and the earliest best wins. Without
// totals, G and H are summed in key order. The gain is the best found; the threshold, the
// midpoint of the winning neighbours, is not a number unless that gain is positive.
SplitCandidate scan_thresholds(const double* key, const NodeStats& stats, double reg_lambda,
                               int32_t msl, const std::optional<NodeTotals>& totals,
                               ScanWorkspace& work);

}  // namespace vantrel
