#include "hist_gain_credit.h"

#include <cstddef>

#include "core/kernels/row_dot.h"
#include "core/kernels/vector_kernel.h"
#include "core/learner/gain_credit.h"
#include "core/learner/split_search.h"
#include "core/threads/grains.h"

namespace vantrel {

void held_terms(const BinnedMatrix& bins, const BinSums* hist, const double* coef,
                HeldTerms& out) {
    out.used.clear();
    out.coef.clear();
    out.centre.clear();
    for (int32_t j = 0; j < bins.features(); ++j) {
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
        out.coef.push_back(coef[j]);
        out.centre.push_back(count > 0 ? sum / double(count) : 0.0);
    }
}

namespace {

// Adds to moved_g and moved_h (k entries each) the quantised w g and w h of the rows at
// positions [begin, end) that held term u (feature at[u], coefficient coef[u], centre
// centre[u]) puts on the left side, less those of the rows on it (the same for every term,
// taken once). The sides are masks, so that the terms of a row are compared and added side by
// side; with Dense, term u is feature u (at is unused), so that a row's values are read in
// order.
template <bool Dense>
VANTREL_VECTOR_KERNEL
void add_moved(const double* X, int32_t d, const int32_t* rows, int64_t begin, int64_t end,
               const double* proj, double threshold, const QuantisedStats& q, int32_t k,
               const int32_t* at, const double* coef, const double* centre, int64_t* moved_g,
               int64_t* moved_h) {
    int64_t left_g = 0;
    int64_t left_h = 0;
    for (int64_t i = begin; i < end; ++i) {
        if (i + kRowsAhead < end) prefetch_row(X, d, rows[i + kRowsAhead]);
        const int32_t r = rows[i];
        const double p = proj[i];
        const double* x = X + std::ptrdiff_t(r) * d;
        const int64_t g = q.g[r];
        const int64_t h = q.h[r];
        const int64_t left = -int64_t(threshold >= p);
        left_g += left & g;
        left_h += left & h;
        for (int32_t u = 0; u < k; ++u) {
            const double value = x[Dense ? u : at[u]];
            const int64_t held = -int64_t(left_when_held(threshold, p, coef[u], value, centre[u]));
            moved_g[u] += held & g;
            moved_h[u] += held & h;
        }
    }
    for (int32_t u = 0; u < k; ++u) {
        moved_g[u] -= left_g;
        moved_h[u] -= left_h;
    }
}

}  // namespace

void moved_sums(const double* X, int32_t d, const int32_t* rows, int32_t n,
                const double* proj, double threshold, const QuantisedStats& q,
                const HeldTerms& terms, std::vector<int64_t>& moved, ThreadPool& pool) {
    const int32_t used = static_cast<int32_t>(terms.used.size());
    // Terms on most features are taken over all of them, in the row's order, a term of a
    // coefficient 0 on each other feature (its sums unused): reading a row in order costs less
    // than picking its used values out of it.
    const bool dense = 2 * used >= d;
    const int32_t k = dense ? d : used;
    std::vector<double> coef = terms.coef;
    std::vector<double> centre = terms.centre;
    if (dense) {
        coef.assign(d, 0.0);
        centre.assign(d, 0.0);
        for (int32_t u = 0; u < used; ++u) {
            coef[terms.used[u]] = terms.coef[u];
            centre[terms.used[u]] = terms.centre[u];
        }
    }
    const Chunks chunks(n, kSefrGrain, pool.size());
    // Per chunk: the k moved g sums, then the k moved h sums.
    std::vector<int64_t> parts(2 * std::size_t(k) * chunks.count, 0);
    pool.run(chunks.count, [&](int32_t c) {
        int64_t* sums = parts.data() + 2 * std::size_t(k) * c;
        (dense ? add_moved<true> : add_moved<false>)(
            X, d, rows, chunks.begin(c), chunks.end(c), proj, threshold, q, k,
            terms.used.data(), coef.data(), centre.data(), sums, sums + k);
    });
    moved.assign(2 * std::size_t(used), 0);
    for (int32_t c = 0; c < chunks.count; ++c) {
        const int64_t* sums = parts.data() + 2 * std::size_t(k) * c;
        for (int32_t u = 0; u < used; ++u) {
            const int32_t at = dense ? terms.used[u] : u;
            moved[2 * u] += sums[at];
            moved[2 * u + 1] += sums[k + at];
        }
    }
}

void credit_held_terms(double gain, const BinSums& totals, const BinSums& left,
                       const std::vector<int64_t>& moved, const QuantisedStats& q,
                       double reg_lambda, const HeldTerms& terms,
                       std::vector<double>& feature_gains) {
    // As the projection's scan scores its cuts.
    const double g_total = q.g_value(totals.g());
    const double p = (reg_lambda + 1e-12) + q.h_value(totals.h);
    const double kept = split_gain(q.g_value(left.g()), q.h_value(left.h), g_total, reg_lambda, p);
    std::vector<double> loss(terms.used.size());
    for (std::size_t u = 0; u < loss.size(); ++u) {
        const double held = split_gain(q.g_value(left.g() + moved[2 * u]),
                                       q.h_value(left.h + moved[2 * u + 1]), g_total,
                                       reg_lambda, p);
        loss[u] = lost_gain(kept, held);
    }
    share_by_loss(gain, terms.used, loss, feature_gains);
}

}  // namespace vantrel
