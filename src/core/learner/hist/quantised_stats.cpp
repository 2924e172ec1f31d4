#include "quantised_stats.h"

#include <algorithm>
#include <cmath>

#include "core/kernels/vector_kernel.h"
#include "core/learner/row_weights.h"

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

// Inlined into quantise_rows, so that both forms of the weights are built for each target of
// that kernel.
template <class Weights>
__attribute__((always_inline)) inline void quantise_loop(const double* g, const double* h,
                                                         Weights w, const int32_t* rows,
                                                         int64_t begin, int64_t end,
                                                         double g_scale, double h_scale,
                                                         int32_t* out_g, int32_t* out_h) {
    for (int64_t k = begin; k < end; ++k) {
        const int32_t r = rows[k];
        out_g[r] = level(w[r] * g[r], g_scale);
        out_h[r] = level(h ? w[r] * h[r] : w[r], h_scale);
    }
}

// Quantises the tree rows at positions [begin, end). A kernel of its own: where the CPU has
// it, nearbyint is the rounding instruction instead of a call into the C library.
VANTREL_VECTOR_KERNEL
void quantise_rows(const double* g, const double* h, const double* w, const int32_t* rows,
                   int64_t begin, int64_t end, double g_scale, double h_scale, int32_t* out_g,
                   int32_t* out_h) {
    if (w == nullptr) {
        quantise_loop(g, h, UnitWeights{}, rows, begin, end, g_scale, h_scale, out_g, out_h);
    } else {
        quantise_loop(g, h, w, rows, begin, end, g_scale, h_scale, out_g, out_h);
    }
}

}  // namespace

void StatExtremes::widen(const StatExtremes& o) {
    g = std::max(g, o.g);
    h = std::max(h, o.h);
}

StatExtremes stat_extremes(const double* g, const double* h, const double* w, const int32_t* rows,
                           int32_t m, ThreadPool& pool) {
    const Chunks chunks(m, kRowGrain, pass_tasks(pool));
    std::vector<StatExtremes> extremes(chunks.count);
    pool.run(chunks.count, [&](int32_t c) {
        StatExtremes e;
        with_weights(w, [&](auto weight) {
            for (int64_t k = chunks.begin(c); k < chunks.end(c); ++k) {
                const int32_t r = rows[k];
                e.g = std::max(e.g, std::fabs(finite_or_zero(weight[r] * g[r])));
                e.h = std::max(e.h, std::fabs(finite_or_zero(h ? weight[r] * h[r] : weight[r])));
            }
        });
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
        quantise_rows(g, h, w, rows, b, e, out.g_scale, out.h_scale, out.g.data(), out.h.data());
    });
}

void quantise(const double* g, const double* h, const double* w, const int32_t* rows, int32_t m,
              QuantisedStats& out, ThreadPool& pool) {
    quantise_with(stat_extremes(g, h, w, rows, m, pool), g, h, w, rows, m, out, pool);
}

}  // namespace vantrel
