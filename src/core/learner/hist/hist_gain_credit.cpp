#include "hist_gain_credit.h"

#include <algorithm>
#include <cstddef>

#include "core/kernels/vector_kernel.h"
#include "core/learner/gain_credit.h"
#include "core/learner/split_search.h"
#include "core/threads/grains.h"

namespace vantrel {

namespace {

// Features whose sums share one pass over a chunk's rows.
constexpr int32_t kBlock = 32;
// Rows ahead whose features are requested while a row is summed (a node's rows are scattered
// over X).
constexpr int32_t kAhead = 32;

// The left sums with each term held, over positions first..last-1, of every feature of the
// block j0..j0+width; those of unused features (coefficient 0) are never read.
VANTREL_VECTOR_KERNEL
void held_block(const double* X, int32_t d, const int32_t* rows, const double* proj,
                double threshold, const QuantisedStats& q, const HeldTerms& terms, int32_t j0,
                int32_t width, int64_t first, int64_t last, int64_t* out_g, int64_t* out_h) {
    alignas(64) double coef[kBlock];
    alignas(64) double centre[kBlock];
    std::copy(terms.coef.begin() + j0, terms.coef.begin() + j0 + width, coef);
    std::copy(terms.centre.begin() + j0, terms.centre.begin() + j0 + width, centre);
    alignas(64) int64_t sum_g[kBlock] = {};
    alignas(64) int64_t sum_h[kBlock] = {};
    for (int64_t i = first; i < last; ++i) {
        if (i + kAhead < last) __builtin_prefetch(X + std::ptrdiff_t(rows[i + kAhead]) * d + j0);
        const double* __restrict row = X + std::ptrdiff_t(rows[i]) * d + j0;
        const double p = proj[i];
        const int64_t g = q.g[rows[i]];
        const int64_t h = q.h[rows[i]];
        for (int32_t t = 0; t < width; ++t) {
            const bool left = left_when_held(threshold, p, coef[t], row[t], centre[t]);
            sum_g[t] += left ? g : 0;
            sum_h[t] += left ? h : 0;
        }
    }
    for (int32_t t = 0; t < width; ++t) {
        out_g[t] += sum_g[t];
        out_h[t] += sum_h[t];
    }
}

}  // namespace

void held_terms(const BinnedMatrix& bins, const BinSums* hist, const double* coef,
                HeldTerms& out) {
    const int32_t d = bins.features();
    out.used.clear();
    out.coef.assign(coef, coef + d);
    out.centre.assign(d, 0.0);
    for (int32_t j = 0; j < d; ++j) {
        if (coef[j] == 0.0) continue;
        const BinSums* h = hist + bins.offset(j);
        const FeatureBins& fb = bins.bins(j);
        double sum = 0.0;
        int64_t count = 0;
        for (int32_t b = 0; b < fb.count(); ++b) {
            sum += double(h[b].count) * fb.value[b];
            count += h[b].count;
        }
        out.used.push_back(j);
        out.centre[j] = count > 0 ? sum / double(count) : 0.0;
    }
}

void held_left_sums(const double* X, int32_t d, const int32_t* rows, int32_t n,
                    const double* proj, double threshold, const QuantisedStats& q,
                    const HeldTerms& terms, std::vector<int64_t>& held_left, ThreadPool& pool) {
    const Chunks chunks(n, kSefrGrain, pool.size());
    // Per chunk and feature: g sums, then h sums.
    std::vector<int64_t> parts(2 * std::size_t(d) * chunks.count, 0);
    pool.run(chunks.count, [&](int32_t c) {
        int64_t* g = parts.data() + 2 * std::size_t(d) * c;
        for (int32_t j0 = 0; j0 < d; j0 += kBlock) {
            held_block(X, d, rows, proj, threshold, q, terms, j0, std::min(kBlock, d - j0),
                       chunks.begin(c), chunks.end(c), g + j0, g + d + j0);
        }
    });
    const std::size_t k = terms.used.size();
    held_left.assign(2 * k, 0);
    for (int32_t c = 0; c < chunks.count; ++c) {
        const int64_t* g = parts.data() + 2 * std::size_t(d) * c;
        for (std::size_t u = 0; u < k; ++u) {
            held_left[2 * u] += g[terms.used[u]];
            held_left[2 * u + 1] += g[d + terms.used[u]];
        }
    }
}

void credit_held_terms(double gain, const BinSums& totals, const BinSums& left,
                       const std::vector<int64_t>& held_left, const QuantisedStats& q,
                       double reg_lambda, const HeldTerms& terms,
                       std::vector<double>& feature_gains) {
    // As the projection's scan scores its cuts.
    const double g_total = q.g_value(totals.g());
    const double p = (reg_lambda + 1e-12) + q.h_value(totals.h);
    const double kept = split_gain(q.g_value(left.g()), q.h_value(left.h), g_total, reg_lambda, p);
    std::vector<double> loss(terms.used.size());
    for (std::size_t u = 0; u < loss.size(); ++u) {
        const double held = split_gain(q.g_value(held_left[2 * u]),
                                       q.h_value(held_left[2 * u + 1]), g_total, reg_lambda, p);
        loss[u] = lost_gain(kept, held);
    }
    share_by_loss(gain, terms.used, loss, feature_gains);
}

}  // namespace vantrel
