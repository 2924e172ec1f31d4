#include "boosters.h"

namespace vantrel::engine {

BoostParams boost_params(const py::dict& params) {
    const auto get = [&params](const char* name) { return py::object(params[name]); };
    BoostParams p;
    p.n_estimators = get("n_estimators").cast<int32_t>();
    p.learning_rate = get("learning_rate").cast<double>();
    p.max_depth = get("max_depth").cast<int32_t>();
    p.min_samples_leaf = get("min_samples_leaf").cast<int32_t>();
    p.min_samples_split = get("min_samples_split").cast<int32_t>();
    p.subsample = get("subsample").cast<double>();
    p.split_mode = parse_split_mode(get("split_mode").cast<std::string>());
    p.reg_lambda = get("reg_lambda").cast<double>();
    p.random_state = get("random_state").cast<uint32_t>();
    return p;
}

LearnerChoice learner_choice(const std::string& learner, int32_t max_bins) {
    LearnerChoice choice;
    if (learner == "hist") {
        choice.kind = LearnerKind::hist;
    } else if (learner != "exact") {
        throw py::value_error("learner must be 'exact' or 'hist'");
    }
    if (max_bins < 2 || max_bins > 255) throw py::value_error("max_bins must be in 2..255");
    choice.max_bins = max_bins;
    return choice;
}

}  // namespace vantrel::engine
