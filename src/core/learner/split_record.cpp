#include "split_record.h"

#include <cmath>
#include <cstddef>

namespace vantrel {

double split_bias(double threshold) {
    const double b = threshold > -1e6 ? -threshold : 1e6;
    return b > -1e6 ? b : -1e6;
}

void share_split_gain(double gain, const std::vector<double>& coef,
                      const std::vector<double>& feature_min,
                      const std::vector<double>& feature_max, std::vector<double>& feature_gains) {
    std::vector<double> share(coef.size());
    double total = 0.0;
    for (std::size_t j = 0; j < coef.size(); ++j) {
        share[j] = std::fabs(coef[j]) * (coef[j] != 0.0 ? feature_max[j] - feature_min[j] : 0.0);
        total += share[j];
    }
    if (!(total > 0.0 && std::isfinite(total))) {
        total = 0.0;
        for (std::size_t j = 0; j < coef.size(); ++j) total += share[j] = std::fabs(coef[j]);
    }
    if (!(total > 0.0 && std::isfinite(total))) return;
    for (std::size_t j = 0; j < coef.size(); ++j) feature_gains[j] += gain * (share[j] / total);
}

}  // namespace vantrel
