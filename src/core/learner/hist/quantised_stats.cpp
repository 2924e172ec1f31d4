#include "quantised_stats.h"

#include <algorithm>
#include <cmath>

namespace vantrel {

namespace {

constexpr int64_t kRowGrain = 8192;

struct Extremes {
    double g = 0.0;
    double h = 0.0;
};

double finite_or_zero(double x) { return std::isfinite(x) ? x : 0.0; }

double scale_for(double largest) { return largest > 0.0 ? kQuantLevels / largest : 1.0; }

int32_t level(double x, double scale) {
    // |x| scale is at most kQuantLevels up to one rounding, which nearbyint cannot carry past
    // the 32-bit range.
    return static_cast<int32_t>(std::nearbyint(finite_or_zero(x) * scale));
}

}  // namespace

void quantise(const double* g, const double* h, const double* w, const int32_t* rows, int32_t m,
              QuantisedStats& out, ThreadPool& pool) {
    const Chunks chunks(m, kRowGrain, pool.size());
    std::vector<Extremes> extremes(chunks.count);
    pool.run(chunks.count, [&](int32_t c) {
        Extremes e;
        for (int64_t k = chunks.begin(c); k < chunks.end(c); ++k) {
            const int32_t r = rows[k];
            e.g = std::max(e.g, std::fabs(finite_or_zero(w[r] * g[r])));
            e.h = std::max(e.h, std::fabs(finite_or_zero(h ? w[r] * h[r] : w[r])));
        }
        extremes[c] = e;
    });
    // A maximum is the same whichever chunks its values came in.
    Extremes all;
    for (const Extremes& e : extremes) {
        all.g = std::max(all.g, e.g);
        all.h = std::max(all.h, e.h);
    }
    out.g_scale = scale_for(all.g);
    out.h_scale = scale_for(all.h);
    parallel_for(pool, m, kRowGrain, [&](int64_t b, int64_t e) {
        for (int64_t k = b; k < e; ++k) {
            const int32_t r = rows[k];
            out.g[r] = level(w[r] * g[r], out.g_scale);
            out.h[r] = level(h ? w[r] * h[r] : w[r], out.h_scale);
        }
    });
}

}  // namespace vantrel
