// The histogram learner's binning and quantisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/learner/hist/binned_matrix.h"
#include "core/learner/hist/quantised_stats.h"
#include "node_fixtures.h"

namespace vantrel {
namespace {

// Checks how raw doubles become bin codes and how gradients become integers. Bins are built from
// sorted values, from unsorted samples and from whole row-major matrices; the sorted route gives
// the expected result for the sample route, whatever the thread count. Throughout, upper holds the
// edges between neighbouring bins and value one number for each bin, so there is one edge fewer
// than bins. The last tests scale gradients and hessians by their largest magnitude and read them
// back through the stored scales.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Takes a copy, so the caller's order is untouched. The values must hold no NaN, which has no
// place in the ordering std::sort needs.
std::vector<double> sorted(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Bins with one working buffer for every case, as a task of bins_from_samples reuses one across
// its features of different sizes.
FeatureBins bins_of(const std::vector<double>& sorted, int32_t max_bins) {
    // Never cleared between calls, so a result that leaned on stale contents would differ from the
    // expected bins. Being shared and unguarded, it must be used from one thread at a time.
    static std::vector<uint64_t> starts;
    return bins_from_sorted(sorted, max_bins, starts);
}

TEST(FeatureBins, FewDistinctValuesGetOneBinEachWithEdgesHalfway) {
    // Three distinct values fit in 255 bins, so nothing is grouped; the edges are (1 + 2) / 2 =
    // 1.5 and (2 + 3) / 2 = 2.5.
    const FeatureBins bins = bins_of(sorted({3, 1, 1, 2, 3, 3}), 255);
    EXPECT_EQ(bins.value, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(bins.upper, (std::vector<double>{1.5, 2.5}));
    // Unsampled values find their bin by the edges; infinities fall in the end bins.
    EXPECT_EQ(bins.bin_of(-kInf), 0);
    // A value on an edge belongs to the bin on its left: no edge lies strictly below 1.5, while
    // one lies below 1.6.
    EXPECT_EQ(bins.bin_of(1.5), 0);
    EXPECT_EQ(bins.bin_of(1.6), 1);
    EXPECT_EQ(bins.bin_of(kInf), 2);
}

TEST(FeatureBins, AValuesBinIsTheNumberOfEdgesBelowIt) {
    // Edge counts around powers of two, values on, between and beyond the edges.
    for (const int32_t edges : {0, 1, 2, 3, 4, 7, 8, 9, 31, 32, 33, 254}) {
        FeatureBins bins;
        // Edges at 0, 2, 4 and so on, so that even k falls on an edge, odd k midway, and k runs
        // past both ends.
        for (int32_t e = 0; e < edges; ++e) bins.upper.push_back(e * 2.0);
        // Only codes are compared here, so zeros serve as the values; the length still has to be
        // one more than the edges.
        bins.value.assign(std::size_t(edges) + 1, 0.0);
        for (int32_t k = -3; k <= 2 * edges + 3; ++k) {
            for (const double x : {k * 1.0, k + 0.5}) {
                // lower_bound finds the first edge not less than x, so its index counts the edges
                // strictly below: with edges 0, 2, 4, x = 2 gives 1 and x = 2.5 gives 2.
                const auto expected = std::lower_bound(bins.upper.begin(), bins.upper.end(), x) -
                                      bins.upper.begin();
                EXPECT_EQ(bins.bin_of(x), expected) << edges << " " << x;
            }
        }
        EXPECT_EQ(bins.bin_of(-kInf), 0);
        EXPECT_EQ(bins.bin_of(kInf), edges);
    }
}

TEST(FeatureBins, ConstantAndEmptyColumnsHaveOneBin) {
    const FeatureBins constant = bins_of({4, 4, 4}, 255);
    EXPECT_EQ(constant.value, (std::vector<double>{4}));
    EXPECT_TRUE(constant.upper.empty());
    const FeatureBins empty = bins_of({}, 255);
    // Even without values there is a bin 0, so looking up a number always yields a valid code.
    EXPECT_EQ(empty.count(), 1);
    EXPECT_EQ(empty.bin_of(-kInf), 0);
    EXPECT_EQ(empty.bin_of(kInf), 0);
}

TEST(FeatureBins, ManyValuesGroupedIntoAtMostMaxBinsOfSimilarCounts) {
    std::vector<double> values;
    for (int i = 0; i < 1000; ++i) values.push_back(i * 0.5);
    const FeatureBins bins = bins_of(values, 10);
    // Fatal on failure, because counts below has exactly ten slots and is indexed by bin.
    ASSERT_EQ(bins.count(), 10);
    std::vector<int> counts(10, 0);
    for (const double x : values) ++counts[bins.bin_of(x)];
    for (const int c : counts) EXPECT_EQ(c, 100);
    for (int b = 0; b < 10; ++b) {
        // Bin b holds the hundred values from 50b to 50b + 49.5, and its value must lie among
        // them.
        EXPECT_GE(bins.value[b], b * 50.0);
        EXPECT_LE(bins.value[b], b * 50.0 + 49.5);
    }
}

TEST(FeatureBins, AHeavyValueKeepsItsOwnBinAndTheRestStillSpread) {
    std::vector<double> values(900, 0.0);
    for (int i = 1; i <= 100; ++i) values.push_back(i);
    const FeatureBins bins = bins_of(sorted(values), 8);
    EXPECT_LE(bins.count(), 8);
    EXPECT_EQ(bins.value[0], 0.0);
    EXPECT_EQ(bins.bin_of(0.0), 0);
    EXPECT_EQ(bins.bin_of(1.0), 1);
    // An even share would be 1000 / 8 = 125 rows, more than the 100 nonzero ones together. At
    // least five bins for them shows that the share is not dragged up by the heavy zero.
    EXPECT_GE(bins.count(), 6);
    for (int b = 1; b < bins.count(); ++b) EXPECT_LT(bins.value[b - 1], bins.value[b]);
}

TEST(FeatureBins, BinsFromASampleInAnyOrderAreThoseOfItsSortedValues) {
    // Values of every sign and size: zeros of both signs, subnormals, the extremes, repeats,
    // a constant feature and keys that share their low bytes (whole numbers) or high bytes.
    std::mt19937 gen(7);
    std::normal_distribution<double> normal;
    const double specials[] = {0.0, -0.0, 5e-324, -5e-324, 1.7976931348623157e308,
                               -1.7976931348623157e308, 1.0, -1.0};
    // Mostly zeros (of both signs) among negative and positive values, and zeros only.
    std::vector<std::vector<double>> samples(6);
    for (int32_t i = 0; i < 30000; ++i) {
        samples[0].push_back(i % 10 == 0 ? specials[i % 8] : normal(gen) * 1e3);
        // Rounding a small negative number gives -0.0, so this column mixes both zeros too.
        samples[1].push_back(std::round(normal(gen) * 20));
        samples[2].push_back(3.0);
        // Shorter, so that on three threads a task's buffers serve a smaller feature second.
        if (i < 10000) samples[3].push_back(1.0 + i * 1e-12);
        samples[4].push_back(i % 7 == 0 ? normal(gen) : (i % 3 == 0 ? -0.0 : 0.0));
        samples[5].push_back(i % 2 == 0 ? -0.0 : 0.0);
    }
    // The same values with every other zero counted apart instead of stored.
    BinSample apart{samples, std::vector<int64_t>(samples.size(), 0)};
    for (std::size_t j = 0; j < samples.size(); ++j) {
        std::vector<double> kept;
        for (const double x : samples[j]) {
            // Counts a zero apart only while the counted ones are under half of those kept. Among
            // zeros alone that takes the second, fifth and eighth; among many other values, nearly
            // every zero. The comparison holds for -0.0 as well, so a counted zero loses its sign.
            const bool counted = x == 0.0 && apart.zeros[j] * 2 < int64_t(kept.size());
            apart.zeros[j] += counted;
            if (!counted) kept.push_back(x);
        }
        apart.values[j] = kept;
    }
    for (const int32_t threads : {1, 3}) {
        ThreadPool pool(threads);
        for (const int32_t max_bins : {255, 7, 2}) {
            const std::vector<FeatureBins> bins = bins_from_samples(samples, max_bins, pool);
            const std::vector<FeatureBins> from_apart = bins_from_samples(apart, max_bins, pool);
            for (std::size_t j = 0; j < samples.size(); ++j) {
                std::vector<double> values = samples[j];
                // Adding 0.0 turns -0.0 into 0.0 and changes no other value, so the reference sees
                // a single zero.
                for (double& x : values) x += 0.0;
                const FeatureBins expected = bins_of(sorted(values), max_bins);
                EXPECT_EQ(bins[j].value, expected.value) << threads << " " << j;
                EXPECT_EQ(bins[j].upper, expected.upper) << threads << " " << j;
                EXPECT_EQ(from_apart[j].value, expected.value) << threads << " " << j;
                EXPECT_EQ(from_apart[j].upper, expected.upper) << threads << " " << j;
            }
        }
    }
    // Zeros alone, all counted apart.
    ThreadPool pool(1);
    const FeatureBins zeros_only =
        bins_from_samples(BinSample{{{}}, {5}}, 255, pool).front();
    EXPECT_EQ(zeros_only.value, (std::vector<double>{0.0}));
    EXPECT_TRUE(zeros_only.upper.empty());
}

TEST(BinnedMatrix, RowsThatEveryHyperplaneSendsRightAreMissingInTheirFeatures) {
    // Column 0 varied, column 1 constant, column 2 all missing.
    const std::vector<double> X = {
        1.0,   5.0, kNaN,   // a NaN: missing everywhere
        2.0,   5.0, kNaN,
        -kInf, 5.0, kInf,   // infinities in two features: missing everywhere
        kInf,  5.0, kNaN,
    };
    const BinnedMatrix m(X.data(), 4, 3, 255, 0, one_thread());
    // Only the finite values shape the bins, and they do so even though each of their rows ends up
    // missing.
    EXPECT_EQ(m.bins(0).value, (std::vector<double>{1, 2}));
    EXPECT_EQ(m.bins(1).value, (std::vector<double>{5}));
    EXPECT_EQ(m.bins(2).value, (std::vector<double>{0}));
    for (int32_t r = 0; r < 4; ++r) {
        // The missing code is one past the last real bin: 2, 1 and 1 for these columns.
        for (int32_t j = 0; j < 3; ++j) EXPECT_EQ(m.code(r, j), m.bins(j).count()) << r << j;
    }
    // A feature takes count() + 1 slots, the extra one for its missing rows, so column 1 starts
    // after 2 + 1.
    EXPECT_EQ(m.offset(1), 3);
    EXPECT_EQ(m.total_bins(), 3 + 2 + 2);

    // One infinite value keeps its end bin; the row is missing in the other features.
    const std::vector<double> Y = {1.0, 0.0, 2.0, 1.0, -kInf, 1.0, kInf, 0.0};
    const BinnedMatrix n(Y.data(), 4, 2, 255, 0, one_thread());
    EXPECT_EQ(n.code(2, 0), 0);
    EXPECT_EQ(n.code(2, 1), 2);
    EXPECT_EQ(n.code(3, 0), 1);
    EXPECT_EQ(n.code(3, 1), 2);
    EXPECT_EQ(n.code(0, 1), 0);
}

TEST(BinnedMatrix, TheSampleDependsOnlyOnEachRowsGlobalIndexAndTheSeed) {
    const int64_t n = 1000000;
    int64_t picked = 0;
    int64_t same_other_seed = 0;
    for (int64_t i = 0; i < n; ++i) {
        const bool in = in_bin_sample(i, n, 7);
        picked += in;
        // Counts rows picked under both seeds. Unrelated draws would still share some, in
        // proportion to the sampled fraction, hence a bound rather than zero.
        same_other_seed += in && in_bin_sample(i, n, 8);
    }
    EXPECT_NEAR(double(picked), double(kBinSampleRows), 2000.0);
    EXPECT_LT(same_other_seed, picked / 5);  // another seed, another sample
    EXPECT_TRUE(in_bin_sample(123, kBinSampleRows, 7));  // small data: every row
}

TEST(BinnedMatrix, RowOrderAndSignsOfZeroDoNotChangeTheBins) {
    std::mt19937 gen(3);
    std::normal_distribution<double> normal;
    // Has to stay within kBinSampleRows: above it rows are picked by index, and a shuffle would
    // bring other values into the sample.
    const int32_t n = 5000;
    std::vector<double> X(n * 2);
    for (int32_t r = 0; r < n; ++r) {
        X[2 * r] = std::round(normal(gen) * 3) * 0.25;
        X[2 * r + 1] = normal(gen);
    }
    X[0] = -0.0;
    std::vector<double> Y(X.size());
    std::vector<int32_t> order = first_rows(n);
    std::shuffle(order.begin(), order.end(), gen);
    for (int32_t r = 0; r < n; ++r) {
        Y[2 * r] = X[2 * order[r]];
        Y[2 * r + 1] = X[2 * order[r] + 1];
    }
    ThreadPool four(4);
    const BinnedMatrix a(X.data(), n, 2, 64, 1, one_thread());
    const BinnedMatrix b(Y.data(), n, 2, 64, 1, four);
    for (int32_t j = 0; j < 2; ++j) {
        EXPECT_EQ(a.bins(j).upper, b.bins(j).upper);
        EXPECT_EQ(a.bins(j).value, b.bins(j).value);
        EXPECT_LE(a.bins(j).count(), 64);
    }
    for (int32_t r = 0; r < n; ++r) {
        // Row r of Y is row order[r] of X, so the codes are matched through order.
        EXPECT_EQ(a.code(order[r], 0), b.code(r, 0));
        EXPECT_EQ(a.code(order[r], 1), b.code(r, 1));
    }
}

TEST(QuantisedStats, TheLargestMagnitudeMapsToTheTopLevelAndSumsComeBackClose) {
    const std::vector<double> g = {0.5, -2.0, 1e-12, 0.25, kNaN};
    const std::vector<double> w = {1.0, 1.0, 1.0, 2.0, 1.0};
    const std::vector<double> h = {0.25, 0.5, 0.1, 0.2, 0.3};
    const std::vector<int32_t> rows = {0, 1, 2, 3, 4};
    QuantisedStats q;
    q.g.resize(5);
    q.h.resize(5);
    quantise(g.data(), h.data(), w.data(), rows.data(), 5, q, one_thread());
    // The products g * w are 0.5, -2, about 0 and 0.5, so row 1 sets the scale and lands on the
    // negative end.
    EXPECT_EQ(q.g[1], -int32_t(kQuantLevels));
    EXPECT_EQ(q.g[2], 0);
    EXPECT_EQ(q.g[4], 0);  // not finite: counts nothing
    EXPECT_EQ(q.h[1], int32_t(kQuantLevels));
    // Weights are already in the integers: 0.5 * 1 + 0.25 * 2 = 1. Likewise h of row 3 is 0.2 * 2
    // = 0.4.
    EXPECT_NEAR(q.g_value(q.g[0] + q.g[3]), 1.0, 1e-8);
    EXPECT_NEAR(q.h_value(q.h[3]), 0.4, 1e-8);

    // Unit hessians and weights come back exactly as counts.
    quantise(g.data(), nullptr, std::vector<double>(5, 1.0).data(), rows.data(), 5, q,
             one_thread());
    // Widened before adding, since three values at the top level could overflow 32 bits. Row 4,
    // whose gradient is NaN, stays out of the sum.
    EXPECT_EQ(q.h_value(int64_t(q.h[0]) + q.h[1] + q.h[2]), 3.0);
}

TEST(QuantisedStats, AllZeroGradientsQuantiseToZero) {
    const std::vector<double> zeros(3, 0.0);
    const std::vector<int32_t> rows = {0, 1, 2};
    QuantisedStats q;
    q.g.resize(3);
    q.h.resize(3);
    quantise(zeros.data(), nullptr, zeros.data(), rows.data(), 3, q, one_thread());
    EXPECT_EQ(q.g, (std::vector<int32_t>{0, 0, 0}));
    // With a largest magnitude of zero there is nothing to scale by, so the scale is 1 rather than
    // the result of a division by zero.
    EXPECT_EQ(q.g_scale, 1.0);
}

}  // namespace
}  // namespace vantrel
