/*
 * Negates and clamps a threshold; NaN fails the first comparison, giving 1e6.
 */
#include "split_record.h"

namespace vantrel {

double split_bias(double threshold) {
    const double b = threshold > -1e6 ? -threshold : 1e6;
    return b > -1e6 ? b : -1e6;
}

}  // namespace vantrel
