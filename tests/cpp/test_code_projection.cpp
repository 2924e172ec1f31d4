// Projections from the byte codes: a proven side is the side of the exact dot product on
// every row, whatever the threshold, and the rows left unproven are made exact.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/kernels/row_dot.h"
#include "core/learner/hist/binned_matrix.h"
#include "core/learner/hist/code_projection.h"
#include "core/learner/hist/histogram.h"
#include "core/learner/hist/quantised_stats.h"
#include "node_fixtures.h"

namespace vantrel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Fixture {
    std::string name;
    int32_t n;
    int32_t d;
    int32_t max_bins;
    std::vector<double> X;
};

// Matrices that press on the bound: values at bin edges and in wide bins, magnitudes near
// overflow and underflow, one value a bin (the bound is then only the rounding margin),
// large offsets, infinities and missing values.
std::vector<Fixture> fixtures() {
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<Fixture> out;
    auto add = [&](std::string name, int32_t n, int32_t d, int32_t max_bins, auto value) {
        Fixture f{std::move(name), n, d, max_bins, std::vector<double>(std::size_t(n) * d)};
        for (int32_t r = 0; r < n; ++r) {
            for (int32_t j = 0; j < d; ++j) f.X[std::size_t(r) * d + j] = value(r, j);
        }
        out.push_back(std::move(f));
    };
    // A grid in four wide bins: many rows sit on the sampled values and on the edges.
    add("wide bins on a grid", 240, 3, 4, [&](int32_t r, int32_t j) { return (r * (j + 3)) % 17 * 0.25; });
    add("one value a bin", 300, 6, 255,
        [&](int32_t, int32_t j) { return std::round(unit(gen) * 20) * (j % 2 ? 0.1 : 3.7); });
    add("huge and tiny", 200, 4, 8, [&](int32_t r, int32_t j) {
        const double scale[4] = {1e300, 1e-300, 4.9e-324 * 8, 1e150};
        return unit(gen) * scale[j] * (r % 5 == 0 ? 1.0 : 1e-3);
    });
    add("large offsets", 250, 5, 16, [&](int32_t, int32_t j) { return 1e9 * (j + 1) + unit(gen); });
    Fixture special = out[1];
    special.name = "infinities and missing values";
    special.X[2 * special.d + 0] = kInf;             // one infinite value: its own end bin
    special.X[5 * special.d + 3] = -kInf;
    special.X[9 * special.d + 1] = kNaN;             // missing everywhere in its row
    special.X[12 * special.d + 2] = kInf;            // two infinities
    special.X[12 * special.d + 4] = -kInf;
    out.push_back(special);
    Fixture single = out[1];
    single.name = "one feature, one infinity";
    single.d = 1;
    single.X.assign(single.n, 0.0);
    for (int32_t r = 0; r < single.n; ++r) single.X[r] = out[1].X[std::size_t(r) * out[1].d];
    single.X[7] = -kInf;
    out.push_back(single);
    return out;
}

// Coefficients: every feature used with mixed magnitudes (the clamp's 1e4 included), only
// one used, and some zero.
std::vector<std::vector<double>> coefficient_sets(int32_t d) {
    std::vector<std::vector<double>> out;
    std::vector<double> all(d);
    for (int32_t j = 0; j < d; ++j) all[j] = (j % 2 ? -1.0 : 1.0) * std::pow(10.0, (j * 7) % 9 - 4);
    all[0] = 1e4;
    out.push_back(all);
    for (int32_t only = 0; only < d; ++only) {
        std::vector<double> one(d, 0.0);
        one[only] = only % 2 ? -0.3 : 1.7;
        out.push_back(one);
    }
    if (d > 2) {
        std::vector<double> some = all;
        some[1] = 0.0;
        some[d - 1] = -0.0;
        out.push_back(some);
    }
    return out;
}

QuantisedStats some_stats(int32_t n) {
    QuantisedStats q;
    q.g.resize(n);
    q.h.resize(n);
    for (int32_t r = 0; r < n; ++r) {
        q.g[r] = (r * 7919) % 2001 - 1000;
        q.h[r] = 1 + r % 13;
    }
    return q;
}

// The thresholds where a side could go wrong for each row: its exact projection and its
// neighbours, the ends of its interval and theirs.
std::vector<double> probing_thresholds(double exact, double proj, float radius) {
    std::vector<double> out;
    for (const double t : {exact, proj, proj - double(radius), proj + double(radius)}) {
        if (std::isnan(t)) continue;
        out.push_back(t);
        out.push_back(std::nextafter(t, -kInf));
        out.push_back(std::nextafter(t, kInf));
    }
    return out;
}

// Settled at threshold t: every side is the exact one, the correction is the difference
// between the exact left sums and those of the approximate sides, and exactly the rows whose
// side was not proven took their exact projection.
void expect_settled(const Fixture& f, const std::vector<double>& coef, const QuantisedStats& q,
                    const std::vector<double>& proj, const std::vector<float>& radius,
                    const std::vector<double>& exact, double t) {
    const std::vector<int32_t> rows = first_rows(f.n);
    BinSums approx_left;
    BinSums exact_left;
    for (int32_t r = 0; r < f.n; ++r) {
        if (t >= proj[r]) approx_left.add(row_sums(q, r));
        if (t >= exact[r]) exact_left.add(row_sums(q, r));
    }
    for (const int32_t threads : {1, 3}) {
        ThreadPool pool(threads);
        std::vector<double> settled = proj;
        BinSums left = approx_left;
        left.add(exact_near_threshold(f.X.data(), f.d, coef.data(), rows.data(), f.n, t,
                                      radius.data(), q, settled.data(), pool));
        EXPECT_EQ(left.count, exact_left.count) << f.name;
        EXPECT_EQ(left.g_pos, exact_left.g_pos) << f.name;
        EXPECT_EQ(left.g_neg, exact_left.g_neg) << f.name;
        EXPECT_EQ(left.h, exact_left.h) << f.name;
        for (int32_t r = 0; r < f.n; ++r) {
            ASSERT_EQ(t >= settled[r], t >= exact[r]) << f.name << " row " << r;
            const double kept = side_proven(proj[r], radius[r], t) ? proj[r] : exact[r];
            ASSERT_EQ(std::memcmp(&settled[r], &kept, sizeof(double)), 0)
                << f.name << " row " << r << " threshold " << t;
        }
    }
}

TEST(CodeProjection, AProvenSideIsTheExactDotProductsOnEveryRowAtEveryThreshold) {
    for (const Fixture& f : fixtures()) {
        const BinnedMatrix bins(f.X.data(), f.n, f.d, f.max_bins, 0, one_thread());
        const BinExtremes extremes = bin_extremes(f.X.data(), f.n, f.d, bins, one_thread());
        const std::vector<int32_t> rows = first_rows(f.n);
        const QuantisedStats q = some_stats(f.n);
        int32_t proven_somewhere = 0;
        for (const std::vector<double>& coef : coefficient_sets(f.d)) {
            CodeTerms terms;
            code_terms(bins, extremes, coef.data(), terms);
            ASSERT_FALSE(terms.used.empty());
            std::vector<double> proj(f.n);
            std::vector<float> radius(f.n);
            const ValueRange range = project_codes(bins, terms, rows.data(), f.n, proj.data(),
                                                   radius.data(), one_thread());
            ValueRange finite_range;
            for (const double x : proj) {
                if (std::isfinite(x)) finite_range.widen(x);
            }
            EXPECT_EQ(range.lo, finite_range.lo) << f.name;
            EXPECT_EQ(range.hi, finite_range.hi) << f.name;
            std::vector<double> exact(f.n);
            for (int32_t r = 0; r < f.n; ++r) {
                const double* x = f.X.data() + std::size_t(r) * f.d;
                exact[r] = row_dot(x, coef.data(), f.d);
                bool finite = true;
                for (int32_t j = 0; j < f.d; ++j) finite = finite && std::isfinite(x[j]);
                // A row not all finite is never proven.
                if (!finite) {
                    EXPECT_FALSE(std::isfinite(radius[r])) << f.name << " row " << r;
                }
            }
            for (int32_t i = 0; i < f.n; ++i) {
                for (const double t : probing_thresholds(exact[i], proj[i], radius[i])) {
                    for (int32_t r = 0; r < f.n; ++r) {
                        if (!side_proven(proj[r], radius[r], t)) continue;
                        ++proven_somewhere;
                        ASSERT_EQ(t >= proj[r], t >= exact[r])
                            << f.name << " row " << r << " threshold " << t << " proj "
                            << proj[r] << " radius " << radius[r] << " exact " << exact[r];
                    }
                }
            }

            for (const int32_t at : {f.n / 2, f.n / 3, f.n - 1}) {
                for (const double t : probing_thresholds(exact[at], proj[at], radius[at])) {
                    expect_settled(f, coef, q, proj, radius, exact, t);
                }
            }
        }
        // Not a vacuous test: on every matrix some sides are proven.
        EXPECT_GT(proven_somewhere, 0) << f.name;
    }
}

TEST(CodeProjection, OneValueABinIsProvenFarFromTheThresholdAndWideBinsAreLooser) {
    // The radius is the rounding margin alone where each bin holds one value, and a share of
    // the bins' widths otherwise: the rows it leaves to read X are few either way.
    const Fixture f = fixtures()[1];
    const BinnedMatrix bins(f.X.data(), f.n, f.d, f.max_bins, 0, one_thread());
    const BinExtremes extremes = bin_extremes(f.X.data(), f.n, f.d, bins, one_thread());
    const std::vector<double> coef = coefficient_sets(f.d)[0];
    CodeTerms terms;
    code_terms(bins, extremes, coef.data(), terms);
    std::vector<double> proj(f.n);
    std::vector<float> radius(f.n);
    const std::vector<int32_t> rows = first_rows(f.n);
    project_codes(bins, terms, rows.data(), f.n, proj.data(), radius.data(), one_thread());
    for (int32_t r = 0; r < f.n; ++r) {
        EXPECT_LE(radius[r], 1e-9 * (std::fabs(proj[r]) + 1e4)) << r;
    }
    const BinnedMatrix coarse(f.X.data(), f.n, f.d, 4, 0, one_thread());
    const BinExtremes wide = bin_extremes(f.X.data(), f.n, f.d, coarse, one_thread());
    code_terms(coarse, wide, coef.data(), terms);
    std::vector<float> coarse_radius(f.n);
    project_codes(coarse, terms, rows.data(), f.n, proj.data(), coarse_radius.data(),
                  one_thread());
    int32_t larger = 0;
    for (int32_t r = 0; r < f.n; ++r) larger += coarse_radius[r] > radius[r] ? 1 : 0;
    EXPECT_EQ(larger, f.n);
}

TEST(CodeProjection, ExtremesOfPartsOfTheRowsWidenIntoThoseOfAll) {
    const Fixture f = fixtures()[4];
    const BinnedMatrix bins(f.X.data(), f.n, f.d, 32, 0, one_thread());
    const BinExtremes all = bin_extremes(f.X.data(), f.n, f.d, bins, one_thread());
    // The same bins over two parts of the rows.
    std::vector<FeatureBins> fb;
    for (int32_t j = 0; j < f.d; ++j) fb.push_back(bins.bins(j));
    const int32_t cut = f.n / 3;
    const BinnedMatrix head(f.X.data(), cut, f.d, fb, one_thread());
    const BinnedMatrix tail(f.X.data() + std::size_t(cut) * f.d, f.n - cut, f.d, fb, one_thread());
    BinExtremes parts = bin_extremes(f.X.data(), cut, f.d, head, one_thread());
    ThreadPool pool(3);
    parts.widen(bin_extremes(f.X.data() + std::size_t(cut) * f.d, f.n - cut, f.d, tail, pool));
    EXPECT_EQ(std::memcmp(parts.lo.data(), all.lo.data(), all.lo.size() * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(parts.hi.data(), all.hi.data(), all.hi.size() * sizeof(double)), 0);
    // An infinite value stays in its end bin's extremes; the missing bins stay empty.
    const int32_t j = 0;
    const int32_t last = bins.bins(j).count() - 1;
    EXPECT_EQ(all.hi[bins.offset(j) + last], kInf);
    EXPECT_GT(all.lo[bins.offset(j) + last + 1], all.hi[bins.offset(j) + last + 1]);
}

}  // namespace
}  // namespace vantrel
