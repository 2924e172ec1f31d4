#include "bin_scan.h"

#include <cmath>

#include "core/kernels/vector_kernel.h"
#include "core/learner/split_search.h"

namespace vantrel {

namespace {

constexpr int32_t kCutBlock = 256;

// A block of cuts: their left sums, bins, the sums' g and h as doubles, and their gains.
struct CutBlock {
    BinSums left[kCutBlock];
    int32_t bin[kCutBlock];
    double g[kCutBlock];
    double h[kCutBlock];
    double gain[kCutBlock];
};

// split_gain of each of the m cuts, its sums scaled as g_value and h_value scale them: the
// same operations in the same order, a cut a lane.
VANTREL_VECTOR_KERNEL
void cut_gains(CutBlock& block, int32_t m, double g_scale, double h_scale, double g_total,
               double reg_lambda, double p) {
    for (int32_t i = 0; i < m; ++i) {
        block.gain[i] =
            split_gain(block.g[i] / g_scale, block.h[i] / h_scale, g_total, reg_lambda, p);
    }
}

}  // namespace

double cut_gain(const BinSums& left, const BinSums& total, const QuantisedStats& q,
                double reg_lambda, int32_t msl) {
    if (left.count < msl || total.count - left.count < msl) {
        return -std::numeric_limits<double>::infinity();
    }
    const double p = (reg_lambda + 1e-12) + q.h_value(total.h);
    const double gain =
        split_gain(q.g_value(left.g()), q.h_value(left.h), q.g_value(total.g()), reg_lambda, p);
    return std::fabs(gain) <= std::numeric_limits<double>::max()
               ? gain
               : -std::numeric_limits<double>::infinity();
}

BinCut best_bin_cut(const BinSums* bins, int32_t count, const BinSums& total,
                    const QuantisedStats& q, double reg_lambda, int32_t msl) {
    int32_t last = count - 1;
    while (last >= 0 && bins[last].count == 0) --last;
    const double p = (reg_lambda + 1e-12) + q.h_value(total.h);
    const double g_total = q.g_value(total.g());
    BinCut best;
    BinSums left;
    // The cuts a block at a time: their left sums in order, then their gains side by side
    // (each computed as cut_gain computes it), then the earliest best.
    CutBlock block;
    int32_t k = 0;
    while (k < last) {
        int32_t m = 0;
        for (; k < last && m < kCutBlock; ++k) {
            if (bins[k].count == 0) continue;
            left.add(bins[k]);
            block.left[m] = left;
            block.bin[m] = k;
            block.g[m] = double(left.g());
            block.h[m] = double(left.h);
            ++m;
        }
        cut_gains(block, m, q.g_scale, q.h_scale, g_total, reg_lambda, p);
        for (int32_t i = 0; i < m; ++i) {
            const BinSums& l = block.left[i];
            if (l.count < msl || total.count - l.count < msl) continue;
            const double gain = block.gain[i];
            if (!(std::fabs(gain) <= std::numeric_limits<double>::max())) continue;
            if (best.gain < gain) {
                best.gain = gain;
                best.bin = block.bin[i];
                best.left = l;
            }
        }
    }
    return best;
}

}  // namespace vantrel
