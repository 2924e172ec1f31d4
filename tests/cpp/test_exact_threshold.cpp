// The exact threshold of a small node's projections against a brute-force definition: every
// cut between two neighbouring distinct projections, the rows at most the lower one going
// left, the earliest best gain; and the same bits for any order of the rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/learner/hist/bin_scan.h"
#include "core/learner/hist/exact_threshold.h"
#include "core/learner/split_search.h"
#include "node_fixtures.h"

namespace vantrel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The defaults stand for "no cut found": any finite gain beats minus infinity, and with below not
// a number the comparison x <= below is false for every projection.
struct Expected {
    double gain = -kInf;
    double below = kNaN;  // the largest projection left of the best cut
    BinSums left;
};

// Every cut, each one's left rows counted afresh.
Expected brute_force(const std::vector<double>& proj, const QuantisedStats& q, double lambda,
                     int32_t msl) {
    const int32_t n = static_cast<int32_t>(proj.size());
    // The total covers all rows, including those whose projection is not a number, so total minus
    // left counts them on the right.
    const BinSums total = sum_rows(q, first_rows(n).data(), n, one_thread());
    std::vector<double> values;
    for (const double x : proj) {
        // Not-a-number values are dropped before the sort because they would break the strict
        // ordering std::sort requires.
        if (!std::isnan(x)) values.push_back(x);
    }
    std::sort(values.begin(), values.end());
    // std::unique compares with ==, so -0.0 and 0.0 collapse into one value and no cut falls
    // between them.
    values.erase(std::unique(values.begin(), values.end()), values.end());
    const double P = (lambda + 1e-12) + q.h_value(total.h);
    Expected best;
    // Written as k + 1 < size so that an empty list gives no iterations; size() - 1 would wrap
    // around. The largest value is never a cut, as nothing but not-a-number rows would lie right
    // of it.
    for (std::size_t k = 0; k + 1 < values.size(); ++k) {
        BinSums left;
        for (int32_t r = 0; r < n; ++r) {
            if (proj[r] <= values[k]) left.add(row_sums(q, r));
        }
        // At least one row is required on each side even when msl is 0.
        if (left.count < std::max(msl, 1) || total.count - left.count < std::max(msl, 1)) continue;
        const double gain =
            split_gain(q.g_value(left.g()), q.h_value(left.h), q.g_value(total.g()), lambda, P);
        // The strict comparison keeps the lowest cut among equal gains, and a gain that is not
        // finite is never taken.
        if (std::isfinite(gain) && best.gain < gain) best = Expected{gain, values[k], left};
    }
    return best;
}

// Hessians start at 1, so any side holding a row has a positive hessian sum even with lambda 0.
// The same seed gives the same statistics, which lets the tests below rebuild them per case.
QuantisedStats stats_for(int32_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int32_t> g(-1000, 1000);
    std::uniform_int_distribution<int32_t> h(1, 500);
    QuantisedStats q;
    q.g_scale = 1000.0;
    q.h_scale = 2000.0;
    for (int32_t r = 0; r < n; ++r) {
        q.g.push_back(g(gen));
        q.h.push_back(h(gen));
    }
    return q;
}

// Runs the search under test. proj is by position, with proj[i] belonging to rows[i], while q
// stays indexed by row. The scratch is new in each call, so no result depends on an earlier one;
// left receives the sums of the chosen left side.
SplitCandidate scan(const std::vector<double>& proj, const std::vector<int32_t>& rows,
                    const QuantisedStats& q, double lambda, int32_t msl, BinSums& left) {
    std::vector<ProjectedRow> projected;
    gather_projections(proj.data(), rows.data(), static_cast<int32_t>(rows.size()), q, projected);
    const int32_t n = static_cast<int32_t>(rows.size());
    ExactThresholdScratch scratch;
    return exact_threshold(projected, sum_rows(q, rows.data(), n, one_thread()), q, lambda, msl,
                           scratch, left);
}

// The positive and negative gradient parts are compared separately, which is stricter than
// comparing g() alone.
bool same(const BinSums& a, const BinSums& b) {
    return a.g_pos == b.g_pos && a.g_neg == b.g_neg && a.h == b.h && a.count == b.count;
}

// Multiples of 0.25 are exact in a double, so equal levels give equal values: with 12 levels the
// range is -3.0 to 11 * 0.25 - 3.0 = -0.25.
std::vector<double> grid(int32_t n, uint32_t seed, int32_t levels) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int32_t> level(0, levels - 1);
    std::vector<double> proj(n);
    for (double& x : proj) x = level(gen) * 0.25 - 3.0;
    return proj;
}

struct Case {
    std::string name;
    std::vector<double> proj;
    double lambda;
    int32_t msl;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    out.push_back({"ties", grid(300, 1, 12), 1.0, 1});
    // About 300 / 12 = 25 rows share each level, so a minimum of 40 tends to rule out the cuts
    // next to either end.
    out.push_back({"ties, min_samples_leaf", grid(300, 2, 12), 0.0, 40});
    out.push_back({"distinct", grid(2000, 3, 1 << 20), 10.0, 5});
    std::vector<double> holes = grid(500, 4, 30);
    // Indices 3 and 5 are not multiples of 7, so the infinities set below replace numbers and
    // leave all 72 not-a-number rows in place.
    for (std::size_t i = 0; i < holes.size(); i += 7) holes[i] = kNaN;
    holes[3] = -kInf;
    holes[5] = kInf;
    out.push_back({"not a number and infinities", holes, 1.0, 3});
    // Zeros of both signs are one value, and the threshold above them (the midpoint with the
    // smallest positive number rounds to zero) is +0.0 whichever came first.
    const double tiny = std::numeric_limits<double>::denorm_min();
    // Of 200 rows, 134 are zeros and 66 are tiny, so the only cut is 134 | 66.
    std::vector<double> zeros(200);
    for (std::size_t i = 0; i < zeros.size(); ++i) {
        zeros[i] = i % 3 == 0 ? -0.0 : i % 3 == 1 ? 0.0 : tiny;
    }
    out.push_back({"signed zeros", zeros, 0.0, 1});
    // Neighbours one ulp apart: the midpoint rounds to the upper one, the threshold is the lower.
    std::vector<double> ulp(100);
    // No double lies between the two values, so only a threshold of exactly 1.0 splits them 50 |
    // 50.
    for (std::size_t i = 0; i < ulp.size(); ++i) ulp[i] = i < 50 ? 1.0 : std::nextafter(1.0, 2.0);
    out.push_back({"one ulp apart", ulp, 0.0, 1});
    return out;
}

TEST(ExactThreshold, FindsTheBestCutBetweenDistinctProjectionsAndSendsLeftExactlyItsRows) {
    for (const Case& c : cases()) {
        const int32_t n = static_cast<int32_t>(c.proj.size());
        const QuantisedStats q = stats_for(n, 9);
        const Expected ref = brute_force(c.proj, q, c.lambda, c.msl);
        // Guards against an empty check: a case without any cut would leave the reference gain at
        // minus infinity.
        ASSERT_GT(ref.gain, 0.0) << c.name;
        BinSums left;
        const SplitCandidate found = scan(c.proj, first_rows(n), q, c.lambda, c.msl, left);
        EXPECT_EQ(found.gain, ref.gain) << c.name;
        EXPECT_TRUE(same(left, ref.left)) << c.name;
        // The stored comparison sends left exactly the cut's rows; a not-a-number goes right.
        BinSums below;
        for (int32_t r = 0; r < n; ++r) {
            // The threshold's value is not compared with a reference, only the side it gives each
            // row.
            EXPECT_EQ(found.threshold >= c.proj[r], c.proj[r] <= ref.below) << c.name << " " << r;
            if (found.threshold >= c.proj[r]) below.add(row_sums(q, r));
        }
        EXPECT_TRUE(same(below, ref.left)) << c.name;
        if (found.threshold == 0.0) {
            // -0.0 == 0.0 holds, so the sign needs its own check.
            EXPECT_FALSE(std::signbit(found.threshold)) << c.name;
        }
    }
}

TEST(ExactThreshold, AnyOrderOfTheRowsGivesTheSameBits) {
    for (const Case& c : cases()) {
        const int32_t n = static_cast<int32_t>(c.proj.size());
        const QuantisedStats q = stats_for(n, 9);
        BinSums left;
        const SplitCandidate found = scan(c.proj, first_rows(n), q, c.lambda, c.msl, left);
        std::vector<int32_t> rows = first_rows(n);
        std::shuffle(rows.begin(), rows.end(), std::mt19937(5));
        std::vector<double> proj(n);
        // Projections move along with their rows: rows 2, 0, 1 would give the projections of 2, 0,
        // 1 in that order.
        for (int32_t i = 0; i < n; ++i) proj[i] = c.proj[rows[i]];
        BinSums shuffled_left;
        const SplitCandidate shuffled = scan(proj, rows, q, c.lambda, c.msl, shuffled_left);
        // Comparing bytes tells -0.0 from 0.0, which == would not.
        EXPECT_EQ(std::memcmp(&found.threshold, &shuffled.threshold, sizeof(double)), 0) << c.name;
        EXPECT_EQ(found.gain, shuffled.gain) << c.name;
        EXPECT_TRUE(same(left, shuffled_left)) << c.name;
    }
}

TEST(ExactThreshold, NoThresholdWithoutTwoDistinctProjectionsOrRoomForTwoLeaves) {
    const QuantisedStats q = stats_for(100, 9);
    struct Degenerate {
        std::string name;
        std::vector<double> proj;
        int32_t msl;
    };
    std::vector<double> one_apart(100, 2.0);
    // The only cut is 1 | 99, which a minimum of 2 refuses.
    one_apart[0] = 1.0;
    std::vector<double> numbers_then_nans = grid(100, 6, 5);
    // The rows that are not a number count right of every cut, never left.
    std::fill(numbers_then_nans.begin() + 5, numbers_then_nans.end(), kNaN);
    for (const Degenerate& c :
         {Degenerate{"all equal", std::vector<double>(100, 2.0), 1},
          Degenerate{"all not a number", std::vector<double>(100, kNaN), 1},
          Degenerate{"one row on a side, two asked", one_apart, 2},
          Degenerate{"too few numbers for min_samples_leaf", numbers_then_nans, 6}}) {
        BinSums left;
        const SplitCandidate found = scan(c.proj, first_rows(100), q, 1.0, c.msl, left);
        EXPECT_TRUE(std::isnan(found.threshold)) << c.name;
        // Written as not greater than 0 so that a gain of minus infinity or not a number passes
        // too.
        EXPECT_FALSE(found.gain > 0) << c.name;
        // The reference must also find no cut, which confirms that the inputs are degenerate by
        // definition and not just for the search.
        EXPECT_FALSE(brute_force(c.proj, q, 1.0, c.msl).gain > 0) << c.name;
    }
}

}  // namespace
}  // namespace vantrel
