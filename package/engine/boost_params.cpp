/*
 * Turns the Python-side arguments of a fit into the core's parameter structs, raising ValueError
 * for an unknown split search or a bin count out of range.
 */
#include <type_traits>

#include "bindings/common/param_values.h"
#include "boosters.h"

namespace vantrel::engine {

BoostParams boost_params(const py::dict& params) {
    BoostParams p;
    for_each_boost_param([&](const auto& param) {
        using T = typename std::decay_t<decltype(param)>::type;
        p.*param.member = bindings::from_python<T>(params[param.name]);
    });
    return p;
}

LearnerChoice learner_choice(const std::string& learner, int32_t max_bins) {
    LearnerChoice choice;
    if (learner == "hist") {
        choice.kind = LearnerKind::hist;
    } else if (learner != "exact") {
        throw py::value_error("learner must be 'exact' or 'hist'");
    }
    // Checked for "exact" as well, so max_bins=256 fails even when no histogram is asked for.
    if (max_bins < 2 || max_bins > 255) throw py::value_error("max_bins must be in 2..255");
    choice.max_bins = max_bins;
    return choice;
}

}  // namespace vantrel::engine
