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

// Adds a row's g and h to moved_g[u] and moved_h[u] for each of the k held terms u (coefficient
// coef[u], centre centre[u]) that puts it on the left side of threshold; the row's projection
// is p and term u's value x[u] with Dense, x[at[u]] otherwise. The sides are masks, so that the
// terms of a row are compared and added side by side.
template <bool Dense>
inline void add_held(const double* x, double p, double threshold, int64_t g, int64_t h,
                     int32_t k, const int32_t* at, const double* coef, const double* centre,
                     int64_t* moved_g, int64_t* moved_h) {
    for (int32_t u = 0; u < k; ++u) {
        const double value = x[Dense ? u : at[u]];
        const int64_t held = -int64_t(left_when_held(threshold, p, coef[u], value, centre[u]));
        moved_g[u] += held & g;
        moved_h[u] += held & h;
    }
}

// The moved sums of the rows at positions [begin, end) into moved_g and moved_h (k entries
// each): their held sums less those of the rows on the left side (the same for every term,
// taken once); each row's values are read from X.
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
        const int64_t g = q.g[r];
        const int64_t h = q.h[r];
        const int64_t left = -int64_t(threshold >= proj[i]);
        left_g += left & g;
        left_h += left & h;
        add_held<Dense>(X + std::ptrdiff_t(r) * d, proj[i], threshold, g, h, k, at, coef, centre,
                        moved_g, moved_h);
    }
    for (int32_t u = 0; u < k; ++u) {
        moved_g[u] -= left_g;
        moved_h[u] -= left_h;
    }
}

// add_moved with each row's values laid from its listed entries into row (d zeros, left so):
// a value not listed is a zero of either sign, which gives a held term the same side whatever
// its sign.
template <bool Dense>
VANTREL_VECTOR_KERNEL
void add_moved_listed(const SparseRows& sparse, const int32_t* rows, int64_t begin,
                      int64_t end, const double* proj, double threshold, const QuantisedStats& q,
                      int32_t k, const int32_t* at, const double* coef, const double* centre,
                      double* row, int64_t* moved_g, int64_t* moved_h) {
    const int64_t* start = sparse.start.data();
    const int32_t* feature = sparse.feature.data();
    const double* value = sparse.value.data();
    int64_t left_g = 0;
    int64_t left_h = 0;
    for (int64_t i = begin; i < end; ++i) {
        const int32_t r = rows[i];
        for (int64_t e = start[r]; e < start[r + 1]; ++e) row[feature[e]] = value[e];
        const int64_t g = q.g[r];
        const int64_t h = q.h[r];
        const int64_t left = -int64_t(threshold >= proj[i]);
        left_g += left & g;
        left_h += left & h;
        add_held<Dense>(row, proj[i], threshold, g, h, k, at, coef, centre, moved_g, moved_h);
        for (int64_t e = start[r]; e < start[r + 1]; ++e) row[feature[e]] = 0.0;
    }
    for (int32_t u = 0; u < k; ++u) {
        moved_g[u] -= left_g;
        moved_h[u] -= left_h;
    }
}

// moved_sums from the rows of X, or from sparse's lists when X is null.
void moved_sums(const double* X, const SparseRows* sparse, int32_t d, const int32_t* rows,
                int32_t n, const double* proj, double threshold, const QuantisedStats& q,
                const HeldTerms& terms, std::vector<int64_t>& moved, ThreadPool& pool) {
    const int32_t used = static_cast<int32_t>(terms.used.size());
    // Terms on most features are taken over all of them (those of coefficient 0 unused), in
    // the row's order: reading a row in order costs less than picking its used values out.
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
    const int32_t* at = terms.used.data();
    const Chunks chunks(n, kSefrGrain, pool.size());
    // Per chunk: the k moved g sums, then the k moved h sums.
    std::vector<int64_t> parts(2 * std::size_t(k) * chunks.count, 0);
    pool.run(chunks.count, [&](int32_t c) {
        int64_t* g = parts.data() + 2 * std::size_t(k) * c;
        int64_t* h = g + k;
        const int64_t begin = chunks.begin(c);
        const int64_t end = chunks.end(c);
        if (!sparse) {
            (dense ? add_moved<true> : add_moved<false>)(X, d, rows, begin, end, proj, threshold,
                                                         q, k, at, coef.data(), centre.data(),
                                                         g, h);
            return;
        }
        std::vector<double> row(d, 0.0);
        (dense ? add_moved_listed<true> : add_moved_listed<false>)(
            *sparse, rows, begin, end, proj, threshold, q, k, at, coef.data(), centre.data(),
            row.data(), g, h);
    });
    moved.assign(2 * std::size_t(used), 0);
    for (int32_t c = 0; c < chunks.count; ++c) {
        const int64_t* sums = parts.data() + 2 * std::size_t(k) * c;
        for (int32_t u = 0; u < used; ++u) {
            const int32_t term = dense ? terms.used[u] : u;
            moved[2 * u] += sums[term];
            moved[2 * u + 1] += sums[k + term];
        }
    }
}

}  // namespace

void moved_sums(const double* X, int32_t d, const int32_t* rows, int32_t n,
                const double* proj, double threshold, const QuantisedStats& q,
                const HeldTerms& terms, std::vector<int64_t>& moved, ThreadPool& pool) {
    moved_sums(X, nullptr, d, rows, n, proj, threshold, q, terms, moved, pool);
}

void moved_sums(const SparseRows& sparse, int32_t d, const int32_t* rows, int32_t n,
                const double* proj, double threshold, const QuantisedStats& q,
                const HeldTerms& terms, std::vector<int64_t>& moved, ThreadPool& pool) {
    moved_sums(nullptr, &sparse, d, rows, n, proj, threshold, q, terms, moved, pool);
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
