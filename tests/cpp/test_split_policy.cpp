/*
 * Checks the two decisions made around the axis search at a node: axis_scope says from the mode
 * and the sefr candidate which features to search, and choose_split then picks sefr, axis or a
 * leaf. Each table row supplies both candidates ready-made, so no search runs and the two
 * functions are tested on their own. A separate test covers a sefr candidate whose gain is
 * positive but whose threshold is not a number.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>

#include "core/learner/split_policy.h"

namespace vantrel {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

SplitCandidate sefr_with(double gain, double threshold) {
    SplitCandidate c;
    c.gain = gain;
    c.threshold = threshold;
    return c;
}

// A negative feature marks a missing axis candidate. Its threshold is then 0.0, a finite number,
// so the threshold cannot reveal that it is missing, unlike the NaN in kNoSefr.
SplitCandidate axis_with(double gain, int32_t feature) {
    SplitCandidate c;
    c.gain = gain;
    c.threshold = feature >= 0 ? 0.5 : 0.0;
    c.feature = feature;
    return c;
}

const SplitCandidate kNoSefr = sefr_with(-kInf, kNaN);
const SplitCandidate kSefr = sefr_with(2.0, 1.0);
const SplitCandidate kNoAxis = axis_with(-kInf, -1);
// The three axis gains 1, 2 and 3 lie below, at and above the sefr gain of 2, so each outcome of
// the comparison has its own constant.
const SplitCandidate kWeakAxis = axis_with(1.0, 0);
const SplitCandidate kTiedAxis = axis_with(2.0, 3);
const SplitCandidate kStrongAxis = axis_with(3.0, 1);

struct PolicyCase {
    const char* name;
    SplitMode mode;
    SplitCandidate sefr;
    AxisScope scope;
    SplitCandidate axis;  // what the search of that scope returned
    SplitChoice choice;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PolicyCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class Policy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(Policy, ScopeAndChoice) {
    const PolicyCase& c = GetParam();
    EXPECT_EQ(axis_scope(c.mode, c.sefr), c.scope);
    EXPECT_EQ(choose_split(c.mode, c.sefr, c.axis), c.choice);
}

// Matches none of the four named modes in the table, to reach the handling of an unrecognised
// code.
const SplitMode kUnknown = static_cast<SplitMode>(7);

// Axis wins only with a strictly larger gain: 3 against 2 gives axis, while 2 against 2 stays with
// sefr. Under axis_fallback a usable sefr candidate sets the scope to none, so gains are not
// weighed there. The case names become part of the test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    SplitPolicy, Policy,
    ::testing::Values(
        PolicyCase{"sefr_only_takes_sefr", SplitMode::sefr_only, kSefr, AxisScope::none, kNoAxis,
                   SplitChoice::sefr},
        PolicyCase{"sefr_only_without_sefr_is_a_leaf", SplitMode::sefr_only, kNoSefr,
                   AxisScope::none, kNoAxis, SplitChoice::leaf},
        PolicyCase{"unknown_code_acts_as_sefr_only", kUnknown, kSefr, AxisScope::none, kNoAxis,
                   SplitChoice::sefr},
        PolicyCase{"unknown_code_without_sefr_is_a_leaf", kUnknown, kNoSefr, AxisScope::none,
                   kNoAxis, SplitChoice::leaf},
        PolicyCase{"fallback_keeps_a_positive_sefr", SplitMode::axis_fallback, kSefr,
                   AxisScope::none, kNoAxis, SplitChoice::sefr},
        PolicyCase{"fallback_searches_all_without_sefr", SplitMode::axis_fallback, kNoSefr,
                   AxisScope::all_features, kWeakAxis, SplitChoice::axis},
        PolicyCase{"fallback_without_either_is_a_leaf", SplitMode::axis_fallback, kNoSefr,
                   AxisScope::all_features, kNoAxis, SplitChoice::leaf},
        PolicyCase{"sampled_always_searches", SplitMode::hybrid_sampled, kNoSefr,
                   AxisScope::sampled_features, kNoAxis, SplitChoice::leaf},
        PolicyCase{"sampled_tie_goes_to_sefr", SplitMode::hybrid_sampled, kSefr,
                   AxisScope::sampled_features, kTiedAxis, SplitChoice::sefr},
        PolicyCase{"sampled_stronger_axis_wins", SplitMode::hybrid_sampled, kSefr,
                   AxisScope::sampled_features, kStrongAxis, SplitChoice::axis},
        PolicyCase{"sampled_without_axis_takes_sefr", SplitMode::hybrid_sampled, kSefr,
                   AxisScope::sampled_features, kNoAxis, SplitChoice::sefr},
        PolicyCase{"hybrid_weaker_axis_loses", SplitMode::hybrid, kSefr,
                   AxisScope::all_features, kWeakAxis, SplitChoice::sefr},
        PolicyCase{"hybrid_tie_goes_to_sefr", SplitMode::hybrid, kSefr, AxisScope::all_features,
                   kTiedAxis, SplitChoice::sefr},
        PolicyCase{"hybrid_stronger_axis_wins", SplitMode::hybrid, kSefr,
                   AxisScope::all_features, kStrongAxis, SplitChoice::axis},
        PolicyCase{"hybrid_axis_beats_missing_sefr", SplitMode::hybrid, kNoSefr,
                   AxisScope::all_features, kWeakAxis, SplitChoice::axis},
        PolicyCase{"hybrid_without_either_is_a_leaf", SplitMode::hybrid, kNoSefr,
                   AxisScope::all_features, kNoAxis, SplitChoice::leaf}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return info.param.name; });

TEST(SplitPolicy, SefrWithAPositiveGainButNoThresholdCountsAsMissing) {
    // A midpoint of -inf and +inf is not a number even though the gain was positive.
    const SplitCandidate odd = sefr_with(5.0, kNaN);
    EXPECT_EQ(axis_scope(SplitMode::axis_fallback, odd), AxisScope::all_features);
    // By gain alone sefr would win with 5 against 1, so this fails if choose_split compares gains
    // before it rules out the NaN threshold.
    EXPECT_EQ(choose_split(SplitMode::hybrid, odd, kWeakAxis), SplitChoice::axis);
    EXPECT_EQ(choose_split(SplitMode::sefr_only, odd, kNoAxis), SplitChoice::leaf);
}

}  // namespace
}  // namespace vantrel
