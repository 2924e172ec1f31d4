#include "quantised_stats.h"

#include <algorithm>
#include <cmath>

namespace vantrel {

namespace {

constexpr int64_t kRowGrain = 8192;

double finite_or_zero(double x) { return std::isfinite(x) ? x : 0.0; }

double scale_for(double largest) { return largest > 0.0 ? kQuantLevels / largest : 1.0; }

int32_t level(double x, double scale) {
    // |x| scale is at most kQuantLevels up to one rounding, which nearbyint cannot carry past
    // the 32-bit range.
    return static_cast<int32_t>(std::nearbyint(finite_or_zero(x) * scale));
}

}  // namespace

void StatExtremes::widen(const StatExtremes& o) {
    g = std::max(g, o.g);
    h = std::max(h, o.h);
}

StatExtremes stat_extremes(const double* g, const double* h, const double* w, const int32_t* rows,
                           int32_t m, ThreadPool& pool) {
    const Chunks chunks(m, kRowGrain, pool.size());
    std::vector<StatExtremes> extremes(chunks.count);
    pool.run(chunks.count, [&](int32_t c) {
        StatExtremes e;
        for (int64_t k = chunks.begin(c); k < chunks.end(c); ++k) {
            const int32_t r = rows[k];
            e.g = std::max(e.g, std::fabs(finite_or_zero(w[r] * g[r])));
            e.h = std::max(e.h, std::fabs(finite_or_zero(h ? w[r] * h[r] : w[r])));
        }
        extremes[c] = e;
    });
    StatExtremes all;
    for (const StatExtremes& e : extremes) all.widen(e);
    return all;
}

void quantise_with(const StatExtremes& extremes, const double* g, const double* h,
                   const double* w, const int32_t* rows, int32_t m, QuantisedStats& out,
                   ThreadPool& pool) {
    out.g_scale = scale_for(extremes.g);
    out.h_scale = scale_for(extremes.h);
    parallel_for(pool, m, kRowGrain, [&](int64_t b, int64_t e) {
        for (int64_t k = b; k < e; ++k) {
            const int32_t r = rows[k];
            out.g[r] = level(w[r] * g[r], out.g_scale);
            out.h[r] = level(h ? w[r] * h[r] : w[r], out.h_scale);
        }
    });
}

void quantise(const double* g, const double* h, const double* w, const int32_t* rows, int32_t m,
              QuantisedStats& out, ThreadPool& pool) {
    quantise_with(stat_extremes(g, h, w, rows, m, pool), g, h, w, rows, m, out, pool);
}

}  // namespace vantrel
