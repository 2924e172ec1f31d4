// A node's projections from the byte codes: each row's dot product approximated by table
// lookups, with a radius that bounds how far the exact one can be, so that only the rows
// whose interval holds the threshold need their values.
#pragma once

#include <cstdint>
#include <vector>

#include "binned_matrix.h"
#include "core/threads/thread_pool.h"
#include "hist_sefr.h"
#include "histogram.h"
#include "quantised_stats.h"

namespace vantrel {

// Per feature j and bin b, at bins.offset(j) + b, the smallest and largest value of the rows
// coded b (infinite ones included); the missing bin's entry, and an empty bin's, is empty
// (lo +inf, hi -inf). Extremes of parts of the rows widen into those of all of them.
struct BinExtremes {
    std::vector<double> lo;
    std::vector<double> hi;
    void widen(const BinExtremes& o);
};

BinExtremes bin_extremes(const double* X, int32_t n, int32_t d, const BinnedMatrix& bins,
                         ThreadPool& pool);

// A bin's term in a row's approximate projection, and a bound on how far the exact sum can
// be from the approximate one on its account (rounding included).
struct CodeTerm {
    double term;
    double bound;
};

// A hyperplane as tables over the codes of the features it uses (coef != 0), in ascending
// feature order; every used feature's bins and then its missing bin.
struct CodeTerms {
    std::vector<int32_t> used;
    std::vector<int32_t> offset;  // per used feature: its first entry in table
    std::vector<CodeTerm> table;
};

// The tables of coef (bins.features() entries, finite) over bins with the rows' extremes.
void code_terms(const BinnedMatrix& bins, const BinExtremes& extremes, const double* coef,
                CodeTerms& out);

// For the n positions of the node's rows (terms.used not empty): proj[i], the sum of the
// used features' terms at the row's codes in table order (not a number at a missing code), and
// radius[i], at least the distance from proj[i] to row_dot of the row (not finite when
// row_dot may not be); returns the range of the finite proj.
ValueRange project_codes(const BinnedMatrix& bins, const CodeTerms& terms, const int32_t* rows,
                         int32_t n, double* proj, float* radius, ThreadPool& pool);

// Whether the interval of proj and radius lies strictly on one side of threshold, so that
// threshold >= proj holds exactly when threshold >= row_dot does. False when anything is not
// a number.
inline bool side_proven(double proj, float radius, double threshold) {
    const double r = radius;
    return proj - threshold > r || threshold - proj > r;
}

// Replaces proj[i] by row_dot of the row of the row-major X at every position whose side
// project_codes' interval does not prove, and returns the sums of the rows that thereby go
// left less those that go right instead (by threshold >= proj): the correction of the left
// sums of a cut of proj's histogram.
BinSums exact_near_threshold(const double* X, int32_t d, const double* coef, const int32_t* rows,
                             int32_t n, double threshold, const float* radius,
                             const QuantisedStats& q, double* proj, ThreadPool& pool);

}  // namespace vantrel
