// The threshold scan over a node's histogram along one key (a feature, or the projection on a
// hyperplane): the exact learner's gain and constraints, on integer prefix sums.
#pragma once

#include <cstdint>
#include <limits>

#include "histogram.h"
#include "quantised_stats.h"

namespace vantrel {

// The cut after bin `bin`: bins up to it, whose sums are `left`, go left.
struct BinCut {
    double gain = -std::numeric_limits<double>::infinity();
    int32_t bin = -1;
    BinSums left;
};

// The gain of sending the rows of sums left to the left of a node whose rows sum to total,
// as best_bin_cut scores a cut; minus infinity when a side has fewer than msl rows or the gain
// is not finite.
double cut_gain(const BinSums& left, const BinSums& total, const QuantisedStats& q,
                double reg_lambda, int32_t msl);

// The best cut of the bins (in ascending key order) of a node whose rows sum to total; rows
// of total in none of the bins go right of every cut. A cut follows an occupied bin and
// precedes another, leaves at least msl rows on each side and has a finite gain; among equal
// gains the earliest wins. Its gain may be at most 0 (no split), and bin is -1 when there is
// no cut at all.
BinCut best_bin_cut(const BinSums* bins, int32_t count, const BinSums& total,
                    const QuantisedStats& q, double reg_lambda, int32_t msl);

// A threshold t with below <= t < above for keys below < above: their midpoint, or below where
// it rounds to above; +0.0 for a zero of either sign, which either side may have seen first.
inline double threshold_between(double below, double above) {
    below += 0.0;
    above += 0.0;
    const double mid = (below + above) * 0.5 + 0.0;
    return mid < above ? mid : below;
}

}  // namespace vantrel
