// One tree's gradient statistics as integers, so that every sum the histogram learner takes
// over rows is an integer sum: exact, whatever the order, the thread count or the division of
// the rows between workers.
#pragma once

#include <cstdint>
#include <vector>

#include "core/threads/thread_pool.h"

namespace vantrel {

// Levels of the largest |w g| and w h: with 31-bit rows, sums of up to 2^31 rows fit 64 bits.
constexpr double kQuantLevels = 1073741823.0;  // 2^30 - 1

struct QuantisedStats {
    // Per training row (only the tree's rows are set): w g and w h times their scale, rounded
    // to nearest. A product that is not finite counts 0.
    std::vector<int32_t> g;
    std::vector<int32_t> h;
    // The largest |w g| (and w h) of the tree's rows maps to kQuantLevels; 1 when it is 0.
    double g_scale = 1.0;
    double h_scale = 1.0;

    double g_value(int64_t sum) const { return double(sum) / g_scale; }
    double h_value(int64_t sum) const { return double(sum) / h_scale; }
};

// The largest |w g| and w h (not finite ones counting 0) of a tree's rows: a maximum, the same
// over any division of the rows.
struct StatExtremes {
    double g = 0.0;
    double h = 0.0;
    void widen(const StatExtremes& o);
};

StatExtremes stat_extremes(const double* g, const double* h, const double* w, const int32_t* rows,
                           int32_t m, ThreadPool& pool);

// Sets out's scales from the tree's extremes and quantises the m rows with them.
void quantise_with(const StatExtremes& extremes, const double* g, const double* h,
                   const double* w, const int32_t* rows, int32_t m, QuantisedStats& out,
                   ThreadPool& pool);

// Quantises w g and w h at the m tree rows (indices into g, h and w, and into out.g and out.h,
// which hold an entry per training row); h is null when every hessian is 1, w when every
// weight is.
void quantise(const double* g, const double* h, const double* w, const int32_t* rows, int32_t m,
              QuantisedStats& out, ThreadPool& pool);

}  // namespace vantrel
