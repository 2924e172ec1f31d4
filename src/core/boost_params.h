// The nine hyper-parameters of both estimators, declared once: their record and the table of
// their names, members and storage, in constructor order, which the constructor of the core
// module, the engine's reader and the byte format all follow.
#pragma once

#include <cstdint>
#include <tuple>

#include "split_mode.h"

namespace vantrel {

// Values are stored as given; each is checked only where training uses it.
struct BoostParams {
    int32_t n_estimators = 100;
    double learning_rate = 0.1;
    int32_t max_depth = 3;
    int32_t min_samples_leaf = 10;
    int32_t min_samples_split = 2;
    double subsample = 1.0;
    SplitMode split_mode = SplitMode::hybrid_sampled;
    double reg_lambda = 0.0;
    uint32_t random_state = 0;
};

// One hyper-parameter: its name, its member (the default is BoostParams{}'s) and whether the
// byte format keeps it.
template <class T>
struct BoostParam {
    using type = T;
    const char* name;
    T BoostParams::*member;
    bool stored;
};

inline constexpr auto kBoostParams = std::make_tuple(
    BoostParam<int32_t>{"n_estimators", &BoostParams::n_estimators, true},
    BoostParam<double>{"learning_rate", &BoostParams::learning_rate, true},
    BoostParam<int32_t>{"max_depth", &BoostParams::max_depth, true},
    BoostParam<int32_t>{"min_samples_leaf", &BoostParams::min_samples_leaf, true},
    BoostParam<int32_t>{"min_samples_split", &BoostParams::min_samples_split, true},
    BoostParam<double>{"subsample", &BoostParams::subsample, true},
    BoostParam<SplitMode>{"split_mode", &BoostParams::split_mode, true},
    BoostParam<double>{"reg_lambda", &BoostParams::reg_lambda, false},
    BoostParam<uint32_t>{"random_state", &BoostParams::random_state, true});

// visit(param) for every entry of the table, in order.
template <class Visit>
void for_each_boost_param(Visit&& visit) {
    std::apply([&visit](const auto&... param) { (visit(param), ...); }, kBoostParams);
}

}  // namespace vantrel
