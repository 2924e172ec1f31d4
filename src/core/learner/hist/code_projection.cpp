#include "code_projection.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include "core/kernels/row_dot.h"
#include "core/kernels/vector_kernel.h"
#include "core/threads/grains.h"

namespace vantrel {

// Why a proven side is the stored comparison's. Let u = 2^-53 and eta = 2^-1074: a rounded
// operation's error is at most u times its exact result plus eta (eta only where the result is
// below the normal range). Take a row whose values are all finite and n used features
// (n <= d); x_j lies in [lo, hi] of its bin, a = fl(c v) is the bin's term (v its
// representative) and m = |c| max(|lo|, |hi|, |v|) bounds |c x_j| and |a| / (1 + u). The
// row's exact dot D = sum c_j x_j; row_dot's chain of fused multiply-adds (a feature of
// coefficient 0 adds an exact zero) has partial sums at most (1 + u)^k (M + k eta), M = sum m,
// so |row_dot - D| <= 2 n u M + 2 n eta while n u < 2^-20; proj = fl(sum a), in table order,
// is within 2 n u M of sum a (sums below the normal range are exact). With
// e = max(|c lo - a|, |c hi - a|), the largest |c x - a| over the bin (linear in x):
//     |row_dot - proj| <= sum e + 5 n u M + 2 n eta.
// A bin's bound is e plus kappa m plus tau, e and m as computed (each within 4 u m + eta of
// the exact), kappa = 16 (d + 2) u, tau = 2^-1068 = 64 eta; each bound is at least tau, and at
// least e + kappa m up to rounding. The roundings of the bound, of the radius's sum (relative
// 2 n u, its terms positive), of its rounding up to a float and of the test's subtraction
// (fl(proj - t) > r gives proj - t > r / (1 + u); no eta there) take under 12 n + 13 of the
// 16 d + 32 units of u m, and the absolute errors under 3 eta a feature. So radius >=
// |row_dot - proj|: proj - t > radius proves row_dot > t, and t - proj > radius row_dot < t.
// A bin with m above 2^1020 / d gets an infinite bound, so that on a proven row no partial
// sum overflows; infinite extremes (an infinite value held in its end bin) give an infinite
// m. A row with a value that is not finite has the missing code in every feature but the one
// infinite value (binned_matrix.h): where that feature is used its bin's extremes are
// infinite, elsewhere another used feature's missing bin has an infinite bound. So every row
// not all finite has an infinite radius and reads X, and the tests are false on NaN.

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Positions summed at a time, feature after feature: their sums stay in the first-level cache.
constexpr int64_t kCodeBlock = 1024;

VANTREL_VECTOR_KERNEL
void widen_rows(const double* X, int32_t d, const BinnedMatrix& bins, int64_t begin, int64_t end,
                double* lo, double* hi) {
    // Row by row, as X lies; the extremes of a chunk stay in the second-level cache.
    std::vector<const uint8_t*> column(d);
    std::vector<int32_t> missing(d);
    for (int32_t j = 0; j < d; ++j) {
        column[j] = bins.column(j);
        missing[j] = bins.bins(j).count();
    }
    for (int64_t r = begin; r < end; ++r) {
        const double* x = X + r * d;
        for (int32_t j = 0; j < d; ++j) {
            const int32_t b = column[j][r];
            if (b == missing[j]) continue;
            const int32_t at = bins.offset(j) + b;
            lo[at] = x[j] < lo[at] ? x[j] : lo[at];
            hi[at] = x[j] > hi[at] ? x[j] : hi[at];
        }
    }
}

// Features summed in one pass over a block: a row's index and sums are read and stored once
// for all of them, and their tables stay in the first-level cache.
constexpr std::size_t kGroup = 4;

// A term and its bound side by side: one load and one addition of a pair of lanes, each lane
// an ordinary addition of doubles, so the same sums as two separate ones.
typedef double Pair __attribute__((vector_size(16)));
static_assert(sizeof(CodeTerm) == sizeof(Pair), "a code term is a pair of doubles");

// Hides from the compiler how a value was computed. Without it, the compiler sees that the
// features' tables are one vector plus their offsets and adds a feature's offset to its scaled
// code at every row (one instruction more a feature, in a loop of about four), where a pointer
// a table gives the entry's address as the pointer plus the scaled code.
template <class T>
T opaque(T value) {
#if defined(__GNUC__)
    __asm__("" : "+r"(value));
#endif
    return value;
}

// The entry of code c in table.
Pair load_entry(const CodeTerm* table, uint8_t c) {
    Pair p;
    std::memcpy(&p, reinterpret_cast<const unsigned char*>(table) + std::size_t(c) * sizeof(p),
                sizeof(p));
    return p;
}

// Adds the terms and bounds of every used feature, in table order, at positions [0, m) of
// sums, a pair a position.
VANTREL_VECTOR_KERNEL
void add_terms(const BinnedMatrix& bins, const CodeTerms& terms, const int32_t* rows, int64_t m,
               Pair* sums) {
    const std::size_t used = terms.used.size();
    std::size_t u = 0;
    for (; u + kGroup <= used; u += kGroup) {
        const uint8_t* column[kGroup];
        const CodeTerm* table[kGroup];
        for (std::size_t k = 0; k < kGroup; ++k) {
            column[k] = bins.column(terms.used[u + k]);
            table[k] = opaque(terms.table.data() + terms.offset[u + k]);
        }
        static_assert(kGroup == 4, "the loop below takes four features");
        const uint8_t* c0 = column[0];
        const uint8_t* c1 = column[1];
        const uint8_t* c2 = column[2];
        const uint8_t* c3 = column[3];
        for (int64_t i = 0; i < m; ++i) {
            const int32_t r = rows[i];
            Pair s = sums[i];
            s += load_entry(table[0], c0[r]);
            s += load_entry(table[1], c1[r]);
            s += load_entry(table[2], c2[r]);
            s += load_entry(table[3], c3[r]);
            sums[i] = s;
        }
    }
    for (; u < used; ++u) {
        const uint8_t* column = bins.column(terms.used[u]);
        const CodeTerm* table = terms.table.data() + terms.offset[u];
        for (int64_t i = 0; i < m; ++i) sums[i] += load_entry(table, column[rows[i]]);
    }
}

// The radius (not negative) as a float no smaller: the next float up, by its bits, where
// rounding went below; infinity where no float is.
float round_up(double r) {
    // Without branches: whether rounding went below is a coin toss from row to row.
    constexpr double kLargest = std::numeric_limits<float>::max();
    const bool within = r <= kLargest;
    // Beyond the floats (or not a number): no side is proven.
    const double clamped = within ? r : kLargest;
    const float f = static_cast<float>(clamped);
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof(bits));
    bits += static_cast<double>(f) < clamped ? 1u : 0u;
    float up;
    std::memcpy(&up, &bits, sizeof(up));
    return within ? up : std::numeric_limits<float>::infinity();
}

// Stores at at the positions of [begin, end) whose side is not proven; returns their count.
int32_t undecided_plain(const double* proj, const float* radius, int64_t begin, int64_t end,
                        double threshold, int64_t* at) {
    int32_t count = 0;
    for (int64_t i = begin; i < end; ++i) {
        at[count] = i;
        count += side_proven(proj[i], radius[i], threshold) ? 0 : 1;
    }
    return count;
}

#ifdef VANTREL_AVX2_KERNELS
// side_proven on four positions at once, its two subtractions and comparisons lane by lane (a
// comparison with a not-a-number lane is false, as in the scalar test); the few undecided
// positions are picked from the mask. Whether a row is proven is a coin toss for the branch
// of the scalar test, which missed about half the time.
VANTREL_AVX2
int32_t undecided_avx2(const double* proj, const float* radius, int64_t begin, int64_t end,
                       double threshold, int64_t* at) {
    const __m256d t = _mm256_set1_pd(threshold);
    int32_t count = 0;
    int64_t i = begin;
    for (; i + 4 <= end; i += 4) {
        const __m256d p = _mm256_loadu_pd(proj + i);
        const __m256d r = _mm256_cvtps_pd(_mm_loadu_ps(radius + i));
        const __m256d above = _mm256_cmp_pd(_mm256_sub_pd(p, t), r, _CMP_GT_OQ);
        const __m256d below = _mm256_cmp_pd(_mm256_sub_pd(t, p), r, _CMP_GT_OQ);
        unsigned open = ~unsigned(_mm256_movemask_pd(_mm256_or_pd(above, below))) & 0xFu;
        while (open != 0) {
            at[count++] = i + __builtin_ctz(open);
            open &= open - 1;
        }
    }
    return count + undecided_plain(proj, radius, i, end, threshold, at + count);
}
#endif

int32_t undecided(const double* proj, const float* radius, int64_t begin, int64_t end,
                  double threshold, int64_t* at) {
#ifdef VANTREL_AVX2_KERNELS
    if (cpu_has_avx2()) return undecided_avx2(proj, radius, begin, end, threshold, at);
#endif
    return undecided_plain(proj, radius, begin, end, threshold, at);
}

// Stores the m projections and radii of sums, a pair a position, and widens range by the
// finite projections.
void write_out_plain(const Pair* sums, int64_t m, double* proj, float* radius,
                     ValueRange& range) {
    for (int64_t i = 0; i < m; ++i) {
        proj[i] = sums[i][0];
        radius[i] = round_up(sums[i][1]);
        if (std::isfinite(proj[i])) range.widen(proj[i]);
    }
}

#ifdef VANTREL_AVX2_KERNELS
// write_out_plain four positions at a time: round_up's operations lane by lane, and the range
// kept per lane and widened into range at the end. Which of two equal extremes of opposite
// zero signs is kept may then differ, which the range's use cannot see: its ends enter the
// projection histogram only through x > lo, x - lo and hi - lo.
VANTREL_AVX2
void write_out_avx2(const Pair* sums, int64_t m, double* proj, float* radius,
                    ValueRange& range) {
    const __m256d largest = _mm256_set1_pd(std::numeric_limits<float>::max());
    const __m256d infinity = _mm256_set1_pd(kInfinity);
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m128i float_infinity = _mm_set1_epi32(0x7f800000);
    const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    __m256d lo = infinity;
    __m256d hi = _mm256_set1_pd(-kInfinity);
    const double* flat = reinterpret_cast<const double*>(sums);
    int64_t i = 0;
    for (; i + 4 <= m; i += 4) {
        const __m256d a = _mm256_loadu_pd(flat + 2 * i);
        const __m256d b = _mm256_loadu_pd(flat + 2 * i + 4);
        const __m256d p = _mm256_permute4x64_pd(_mm256_unpacklo_pd(a, b), 0xD8);
        const __m256d r = _mm256_permute4x64_pd(_mm256_unpackhi_pd(a, b), 0xD8);
        _mm256_storeu_pd(proj + i, p);
        const __m256d within = _mm256_cmp_pd(r, largest, _CMP_LE_OQ);
        const __m256d clamped = _mm256_blendv_pd(largest, r, within);
        const __m128 f = _mm256_cvtpd_ps(clamped);
        const __m256d below = _mm256_cmp_pd(_mm256_cvtps_pd(f), clamped, _CMP_LT_OQ);
        // The 64-bit masks as 32-bit ones: -1 where the float went below, so subtracting adds 1.
        const __m128i below32 = _mm256_castsi256_si128(
            _mm256_permutevar8x32_epi32(_mm256_castpd_si256(below), low_halves));
        const __m128i within32 = _mm256_castsi256_si128(
            _mm256_permutevar8x32_epi32(_mm256_castpd_si256(within), low_halves));
        const __m128i up = _mm_sub_epi32(_mm_castps_si128(f), below32);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(radius + i),
                         _mm_blendv_epi8(float_infinity, up, within32));
        const __m256d finite = _mm256_cmp_pd(_mm256_andnot_pd(sign, p), infinity, _CMP_LT_OQ);
        lo = _mm256_min_pd(_mm256_blendv_pd(lo, p, finite), lo);
        hi = _mm256_max_pd(_mm256_blendv_pd(hi, p, finite), hi);
    }
    alignas(32) double los[4];
    alignas(32) double his[4];
    _mm256_store_pd(los, lo);
    _mm256_store_pd(his, hi);
    for (int k = 0; k < 4; ++k) range.widen(ValueRange{los[k], his[k]});
    write_out_plain(sums + i, m - i, proj + i, radius + i, range);
}
#endif

void write_out(const Pair* sums, int64_t m, double* proj, float* radius, ValueRange& range) {
#ifdef VANTREL_AVX2_KERNELS
    if (cpu_has_avx2()) return write_out_avx2(sums, m, proj, radius, range);
#endif
    write_out_plain(sums, m, proj, radius, range);
}

// The positions of [begin, end) whose side is not proven, found a block at a time and then
// projected together (project_rows requests their scattered rows ahead); returns the sums of
// the rows that go left less those that go right instead. A function of its own, so that the
// pointers and bounds are locals the loops keep in registers.
BinSums settle_range(const double* X, int32_t d, const double* coef, const int32_t* rows,
                     int64_t begin, int64_t end, double threshold, const float* radius,
                     const QuantisedStats& q, double* proj) {
    int64_t at[kCodeBlock];
    int32_t near_rows[kCodeBlock];
    double exact[kCodeBlock];
    BinSums gained;
    BinSums lost;
    for (int64_t b = begin; b < end; b += kCodeBlock) {
        const int64_t e = std::min(b + kCodeBlock, end);
        const int32_t count = undecided(proj, radius, b, e, threshold, at);
        for (int32_t k = 0; k < count; ++k) near_rows[k] = rows[at[k]];
        project_rows(X, d, near_rows, count, coef, exact);
        for (int32_t k = 0; k < count; ++k) {
            const bool was_left = threshold >= proj[at[k]];
            const bool left = threshold >= exact[k];
            proj[at[k]] = exact[k];
            if (left && !was_left) gained.add(row_sums(q, near_rows[k]));
            if (was_left && !left) lost.add(row_sums(q, near_rows[k]));
        }
    }
    gained.subtract(lost);
    return gained;
}

}  // namespace

void BinExtremes::widen(const BinExtremes& o) {
    for (std::size_t i = 0; i < lo.size(); ++i) {
        lo[i] = o.lo[i] < lo[i] ? o.lo[i] : lo[i];
        hi[i] = o.hi[i] > hi[i] ? o.hi[i] : hi[i];
    }
}

BinExtremes bin_extremes(const double* X, int32_t n, int32_t d, const BinnedMatrix& bins,
                         ThreadPool& pool) {
    const std::size_t size = bins.total_bins();
    const Chunks chunks(n, kRowGrain, pool.size());
    std::vector<BinExtremes> parts(chunks.count,
                                   BinExtremes{std::vector<double>(size, kInfinity),
                                               std::vector<double>(size, -kInfinity)});
    pool.run(chunks.count, [&](int32_t c) {
        widen_rows(X, d, bins, chunks.begin(c), chunks.end(c), parts[c].lo.data(),
                   parts[c].hi.data());
    });
    for (int32_t c = 1; c < chunks.count; ++c) parts[0].widen(parts[c]);
    return std::move(parts[0]);
}

void code_terms(const BinnedMatrix& bins, const BinExtremes& extremes, const double* coef,
                CodeTerms& out) {
    const int32_t d = bins.features();
    constexpr double u = 0x1p-53;
    const double kappa = 16.0 * (double(d) + 2.0) * u;
    constexpr double tau = 0x1p-1068;
    const double largest = 0x1p1020 / std::max(d, 1);
    out.used.clear();
    out.offset.clear();
    out.table.clear();
    for (int32_t j = 0; j < d; ++j) {
        const double c = coef[j];
        if (c == 0.0) continue;
        out.used.push_back(j);
        out.offset.push_back(static_cast<int32_t>(out.table.size()));
        const FeatureBins& fb = bins.bins(j);
        for (int32_t b = 0; b < fb.count(); ++b) {
            const double lo = extremes.lo[bins.offset(j) + b];
            const double hi = extremes.hi[bins.offset(j) + b];
            const double v = fb.value[b];
            const double a = c * v;
            const double m = std::fabs(c) * std::max({std::fabs(lo), std::fabs(hi), std::fabs(v)});
            const double e = std::max(std::fabs(c * lo - a), std::fabs(c * hi - a));
            // Not a number (an empty bin, an infinite extreme) is unbounded too.
            const bool bounded = lo <= hi && m <= largest;
            out.table.push_back(CodeTerm{a, bounded ? (e + kappa * m) + tau : kInfinity});
        }
        // Not a number, as the row's exact projection mostly is, keeps it out of the cut's bins.
        out.table.push_back(CodeTerm{std::numeric_limits<double>::quiet_NaN(), kInfinity});
    }
}

ValueRange project_codes(const BinnedMatrix& bins, const CodeTerms& terms, const int32_t* rows,
                         int32_t n, double* proj, float* radius, ThreadPool& pool) {
    const Chunks chunks(n, kProjectionBlock, pass_tasks(pool));
    std::vector<ValueRange> ranges(chunks.count);
    pool.run(chunks.count, [&](int32_t c) {
        // The range in a local, stored once, as in project_with_range; taken as the sums are
        // written out, while they are in the first-level cache.
        ValueRange range;
        Pair sums[kCodeBlock];
        for (int64_t s = chunks.begin(c); s < chunks.end(c); s += kCodeBlock) {
            const int64_t t = std::min(s + kCodeBlock, chunks.end(c));
            std::fill(sums, sums + (t - s), Pair{0.0, 0.0});
            add_terms(bins, terms, rows + s, t - s, sums);
            write_out(sums, t - s, proj + s, radius + s, range);
        }
        ranges[c] = range;
    });
    ValueRange range;
    for (const ValueRange& r : ranges) range.widen(r);
    return range;
}

BinSums exact_near_threshold(const double* X, int32_t d, const double* coef, const int32_t* rows,
                             int32_t n, double threshold, const float* radius,
                             const QuantisedStats& q, double* proj, ThreadPool& pool) {
    const Chunks chunks(n, kRowGrain, pass_tasks(pool));
    std::vector<BinSums> moved(chunks.count);
    pool.run(chunks.count, [&](int32_t c) {
        moved[c] = settle_range(X, d, coef, rows, chunks.begin(c), chunks.end(c), threshold,
                                radius, q, proj);
    });
    BinSums total;
    for (const BinSums& m : moved) total.add(m);
    return total;
}

}  // namespace vantrel
