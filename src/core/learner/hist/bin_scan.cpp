#include "bin_scan.h"

#include <cmath>

#include "core/learner/split_search.h"

namespace vantrel {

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
    BinCut best;
    BinSums left;
    for (int32_t k = 0; k < last; ++k) {
        if (bins[k].count == 0) continue;
        left.add(bins[k]);
        const double gain = cut_gain(left, total, q, reg_lambda, msl);
        if (best.gain < gain) {
            best.gain = gain;
            best.bin = k;
            best.left = left;
        }
    }
    return best;
}

}  // namespace vantrel
