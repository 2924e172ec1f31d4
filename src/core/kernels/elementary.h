// exp and log of our own, from IEEE basic operations only (+, -, *, /, scaling by exact powers
// of two, integer work on the bits): no fused multiply-add and no C library call. The C
// libraries' exp and log differ by an ulp between systems, and glibc's even between CPUs (it
// picks an FMA variant at run time), which changed classifier models from machine to machine.
// These give the same bits everywhere, under 1 ulp from the exact result.
//
// Both are branch-free (special cases by selection), so that a loop over rows vectorises into
// the same operations in every lane: a vectorised loop gives the scalar function's bits.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace vantrel {

namespace elementary {

inline uint64_t bits(double x) {
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

inline double from_bits(uint64_t u) {
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

// ln 2 in two parts: the high part has 32 significant bits, so k * kLn2Hi is exact for any
// exponent k of a double.
constexpr double kLn2Hi = 0x1.62e42feep-1;
constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;

}  // namespace elementary

// e^x. x = k ln 2 + r with |r| <= ln 2 / 2 about (Cody and Waite's reduction, r kept as
// hi - lo). e^r = 1 + r + r c / (2 - c) with c = r - t P(t), t = r^2, where t P(t) (P of
// degree 4) is a minimax fit of r (e^r + 1) / (e^r - 1) - 2, error below 2^-59; evaluated as
// 1 - ((lo - r c / (2 - c)) - hi) so that lo's share is not lost in r. The result is scaled by
// 2^k in two exact factors so that gradual underflow rounds once. Overflow gives inf, x below
// about -745.13 gives 0.
inline double portable_exp(double x) {
    using namespace elementary;
    constexpr double kInvLn2 = 0x1.71547652b82fep0;
    // Adding it rounds x / ln 2 to an integer held in the low bits of the sum.
    constexpr double kShifter = 0x1.8p52;
    constexpr double P1 = 0x1.555555555553ep-3;
    constexpr double P2 = -0x1.6c16c16bebd93p-9;
    constexpr double P3 = 0x1.1566aaf25de2cp-14;
    constexpr double P4 = -0x1.bbd41c5d26bf1p-20;
    constexpr double P5 = 0x1.6376972bea4d0p-25;
    // Beyond +-746 the result is inf or 0 in any case; inside, k fits the scaling below. One
    // selection (two would keep the compiler from vectorising the loops over rows); a NaN
    // passes it and propagates through the arithmetic.
    x = std::fabs(x) > 746.0 ? std::copysign(746.0, x) : x;
    const double shifted = x * kInvLn2 + kShifter;
    const double kd = shifted - kShifter;
    // x - k ln2_hi is exact (the two are within a factor of two of each other).
    const double hi = x - kd * kLn2Hi;
    const double lo = kd * kLn2Lo;
    const double r = hi - lo;
    const double t = r * r;
    const double c = r - t * (P1 + t * (P2 + t * (P3 + t * (P4 + t * P5))));
    const double y = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
    // k + 2048 in [972, 3124], split into two halves, each a normal power of two, so y 2^k1 is
    // exact and only the last product rounds (once, also into the subnormal range).
    const uint64_t kb = bits(shifted) - (bits(kShifter) - 2048);
    const uint64_t e1 = kb >> 1;
    const uint64_t e2 = kb - e1;
    return y * from_bits((e1 - 1) << 52) * from_bits((e2 - 1) << 52);
}

// ln x. x = 2^k m with m in [sqrt(1/2), sqrt(2)), f = m - 1, s = f / (2 + f), so that
// ln m = ln(1 + s) - ln(1 - s) = 2s + 2s^3/3 + ..., the tail R(s) a minimax polynomial in s^2
// (error below 2^-58.45); the result assembled with k ln2 in two parts, half of f^2 taken out
// exactly where f is largest. ln 1 = +0, ln 0 = -inf, ln of a negative number NaN, ln inf = inf.
inline double portable_log(double x) {
    using namespace elementary;
    constexpr double Lg1 = 0x1.5555555555593p-1;
    constexpr double Lg2 = 0x1.999999997fa04p-2;
    constexpr double Lg3 = 0x1.2492494229359p-2;
    constexpr double Lg4 = 0x1.c71c51d8e78afp-3;
    constexpr double Lg5 = 0x1.7466496cb03dep-3;
    constexpr double Lg6 = 0x1.39a09d078c69fp-3;
    constexpr double Lg7 = 0x1.2f112df3e5244p-3;
    constexpr double kTwo54 = 0x1p54;
    // A subnormal is scaled into the normal range first.
    const bool subnormal = x < 0x1p-1022;
    const double xn = subnormal ? x * kTwo54 : x;
    const uint64_t u = bits(xn);
    const uint64_t mantissa = u & 0x000fffffffffffffULL;
    const int32_t high = static_cast<int32_t>(mantissa >> 32);
    // Mantissas from about sqrt(2) up take the exponent of 1/2, so m lies in [sqrt(1/2), sqrt(2)).
    const int32_t halved = ((high + 0x95f64) & 0x100000) >> 20;
    const double m = from_bits(mantissa | (uint64_t(0x3ff - halved) << 52));
    const int32_t k = static_cast<int32_t>(u >> 52) - 1023 + halved - (subnormal ? 54 : 0);
    const double f = m - 1.0;
    const double s = f / (2.0 + f);
    const double dk = static_cast<double>(k);
    const double z = s * s;
    const double w = z * z;
    const double t1 = w * (Lg2 + w * (Lg4 + w * Lg6));
    const double t2 = z * (Lg1 + w * (Lg3 + w * (Lg5 + w * Lg7)));
    const double R = t2 + t1;
    // Where |f| is largest (m near sqrt(2) or sqrt(1/2)), f^2 / 2 is split out so that the
    // rounding of s (hfsq + R) stays small against f.
    const bool wide = ((high - 0x6147a) | (0x6b851 - high)) > 0;
    const double hfsq = 0.5 * f * f;
    const double r = wide ? dk * kLn2Hi - ((hfsq - (s * (hfsq + R) + dk * kLn2Lo)) - f)
                          : dk * kLn2Hi - ((s * (f - R) - dk * kLn2Lo) - f);
    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    if (x > 0.0) return x < kInf ? r : x;
    return x == 0.0 ? -kInf : (x < 0.0 ? kNaN : x);
}

// y[i] = portable_exp(x[i]) for n values, vectorised where the CPU allows; y may be x.
void portable_exp_rows(const double* x, std::size_t n, double* y);

}  // namespace vantrel
