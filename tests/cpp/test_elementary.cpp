#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/kernels/elementary.h"
#include "core/kernels/probability.h"
#include "elementary_table.h"

namespace vantrel {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kMinSubnormal = std::numeric_limits<double>::denorm_min();

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// |got - exact| in ulps of the exact result, given as hi (its rounding) and rem ((exact - hi)
// in those ulps).
double ulps(double got, double hi, double rem) {
    const double a = std::fabs(hi);
    double ulp = a < DBL_MIN ? kMinSubnormal : std::nextafter(a, kInf) - a;
    // Just below a power of two the spacing is half the one above it.
    int exponent;
    if (a >= DBL_MIN && std::frexp(a, &exponent) == 0.5 && rem != 0 && (rem < 0) != (hi < 0)) {
        ulp /= 2;
    }
    return std::fabs((got - hi) / ulp - rem);
}

// The same from a long double reference.
double ulps(double got, long double exact) {
    const double hi = static_cast<double>(exact);
    const double a = std::fabs(hi);
    long double ulp = a < DBL_MIN ? kMinSubnormal : std::nextafter(a, kInf) - a;
    int exponent;
    if (a >= DBL_MIN && std::frexp(a, &exponent) == 0.5 && std::fabs(exact) < a) ulp /= 2;
    return static_cast<double>(std::fabs(static_cast<long double>(got) - exact) / ulp);
}

TEST(PortableExp, SpecialCasesAsIeee) {
    struct Case {
        double x, expected;
    };
    const Case cases[] = {
        {0.0, 1.0},
        {-0.0, 1.0},
        {kInf, kInf},
        {-kInf, 0.0},
        {1e-300, 1.0},
        {-1e-320, 1.0},
        // The largest argument with a finite result, and the next double.
        {0x1.62e42fefa39efp+9, 0x1.fffffffffff2ap+1023},
        {0x1.62e42fefa39f0p+9, kInf},
        {1000.0, kInf},
        // Gradual underflow down to the smallest subnormal, then zero.
        {-740.0, 0x0.0000000000055p-1022},
        {-0x1.74910d52d3051p+9, kMinSubnormal},
        {-0x1.74910d52d3052p+9, 0.0},
        {-1000.0, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(same_bits(portable_exp(c.x), c.expected))
            << std::hexfloat << c.x << " -> " << portable_exp(c.x);
    }
    EXPECT_TRUE(std::isnan(portable_exp(kNaN)));
}

TEST(PortableLog, SpecialCasesAsIeee) {
    struct Case {
        double x, expected;
    };
    const Case cases[] = {
        {1.0, 0.0},
        {0.0, -kInf},
        {-0.0, -kInf},
        {kInf, kInf},
        {2.0, 0x1.62e42fefa39efp-1},
        {kMinSubnormal, -0x1.74385446d71c3p+9},
        {0x1.fffffffffffffp+1023, 0x1.62e42fefa39efp+9},
        {0x1.fffffffffffffp-1, -0x1p-53},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(same_bits(portable_log(c.x), c.expected))
            << std::hexfloat << c.x << " -> " << portable_log(c.x);
    }
    for (double x : {-1.0, -kMinSubnormal, -kInf, kNaN}) {
        EXPECT_TRUE(std::isnan(portable_log(x))) << x;
    }
}

TEST(PortableExpAndLog, UnderAnUlpFromTheExactResultsOfTheTable) {
    for (const ElementaryCase& c : kExpCases) {
        EXPECT_LT(ulps(portable_exp(c.x), c.hi, c.rem), 1.0) << std::hexfloat << c.x;
    }
    for (const ElementaryCase& c : kLogCases) {
        EXPECT_LT(ulps(portable_log(c.x), c.hi, c.rem), 1.0) << std::hexfloat << c.x;
    }
}

// Random arguments over the ranges used, against long double (64 bits of precision or more,
// so its own error is a few thousandths of a double's ulp).
TEST(PortableExpAndLog, UnderAnUlpOverRandomArguments) {
    if (LDBL_MANT_DIG < 64) GTEST_SKIP() << "long double has no more precision than double";
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> wide(-750.0, 750.0);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    double worst_exp = 0.0;
    double worst_log = 0.0;
    for (int i = 0; i < 300000; ++i) {
        const double x = i % 2 == 0 ? wide(gen) : unit(gen) * (i % 4 == 1 ? 1.0 : 40.0);
        const long double e = std::exp(static_cast<long double>(x));
        if (e <= DBL_MAX) worst_exp = std::max(worst_exp, ulps(portable_exp(x), e));
        // Positive doubles from random bit patterns (subnormals included), and some near 1.
        uint64_t u = (gen() >> 1) % 0x7ff0000000000000ULL;
        double y;
        std::memcpy(&y, &u, sizeof y);
        if (i % 4 == 3) y = 1.0 + unit(gen) * 0.5;
        if (y == 0.0) continue;
        worst_log = std::max(worst_log,
                             ulps(portable_log(y), std::log(static_cast<long double>(y))));
    }
    EXPECT_LT(worst_exp, 1.0);
    EXPECT_LT(worst_log, 1.0);
    RecordProperty("worst_exp_ulps", std::to_string(worst_exp));
    RecordProperty("worst_log_ulps", std::to_string(worst_log));
}

std::vector<double> awkward_arguments(std::size_t n) {
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> wide(-800.0, 800.0);
    std::vector<double> x(n);
    for (double& v : x) v = wide(gen);
    const double special[] = {0.0, -0.0, kInf, -kInf, kNaN, 709.8, -745.2, -740.0, 1e-310, 40.0};
    for (std::size_t i = 0; i < n; i += 7) x[i] = special[(i / 7) % 10];
    return x;
}

// The vectorised loops give the scalar function's bits in every lane, at every length (the
// tails after the last full vector too).
TEST(PortableExp, RowKernelsEqualTheScalarFunctionBitForBit) {
    for (std::size_t n : {1u, 3u, 4u, 7u, 8u, 13u, 1000u}) {
        const std::vector<double> x = awkward_arguments(n);
        std::vector<double> y(n);
        portable_exp_rows(x.data(), n, y.data());
        std::vector<double> p(n);
        clipped_sigmoid_rows(x.data(), n, p.data());
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_TRUE(same_bits(y[i], portable_exp(x[i]))) << n << " " << x[i];
            const double expected = clip_probability(1.0 / (1.0 + portable_exp(-x[i])));
            ASSERT_TRUE(same_bits(p[i], expected)) << n << " " << x[i];
        }
    }
}

TEST(ClippedSoftmaxRows, EachRowAsItsOwnSoftmax) {
    const int32_t K = 3;
    const std::size_t n = 11;
    const std::vector<double> z = awkward_arguments(n * K);
    std::vector<double> q(n * K);
    clipped_softmax_rows(z.data(), n, K, q.data());
    for (std::size_t i = 0; i < n; ++i) {
        const double* zi = &z[i * K];
        if (std::isnan(zi[0]) || std::isnan(zi[1]) || std::isnan(zi[2])) continue;
        const double max_z = std::max(zi[0], std::max(zi[1], zi[2]));
        double e[K];
        for (int32_t k = 0; k < K; ++k) e[k] = portable_exp(zi[k] - max_z);
        const double sum = (e[0] + e[1]) + e[2];
        for (int32_t k = 0; k < K; ++k) {
            EXPECT_TRUE(same_bits(q[i * K + k], clip_probability(e[k] / sum))) << i << " " << k;
        }
    }
}

}  // namespace
}  // namespace vantrel
