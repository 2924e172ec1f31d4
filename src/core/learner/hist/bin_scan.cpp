#include "bin_scan.h"

#include <cmath>

#include "core/learner/split_search.h"

namespace vantrel {

BinCut best_bin_cut(const BinSums* bins, int32_t count, const BinSums& total,
                    const QuantisedStats& q, double reg_lambda, int32_t msl) {
    int32_t last = count - 1;
    while (last >= 0 && bins[last].count == 0) --last;
    const double g_total = q.g_value(total.g());
    const double p = (reg_lambda + 1e-12) + q.h_value(total.h);
    BinCut best;
    BinSums left;
    for (int32_t k = 0; k < last; ++k) {
        if (bins[k].count == 0) continue;
        left.add(bins[k]);
        if (left.count < msl || total.count - left.count < msl) continue;
        const double gain =
            split_gain(q.g_value(left.g()), q.h_value(left.h), g_total, reg_lambda, p);
        if (std::fabs(gain) <= std::numeric_limits<double>::max() && best.gain < gain) {
            best.gain = gain;
            best.bin = k;
            best.left = left;
        }
    }
    return best;
}

}  // namespace vantrel
