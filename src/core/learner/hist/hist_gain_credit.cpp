#include "hist_gain_credit.h"

#include <cstddef>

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

void moved_sums(const double* X, int32_t d, const int32_t* rows, int32_t n,
                const double* proj, double threshold, const QuantisedStats& q,
                const HeldTerms& terms, std::vector<int64_t>& moved, ThreadPool& pool) {
    const std::size_t k = terms.used.size();
    const Chunks chunks(n, kSefrGrain, pool.size());
    std::vector<int64_t> parts(2 * k * std::size_t(chunks.count), 0);
    pool.run(chunks.count, [&](int32_t c) {
        int64_t* sums = parts.data() + 2 * k * std::size_t(c);
        for (int64_t i = chunks.begin(c); i < chunks.end(c); ++i) {
            const int32_t r = rows[i];
            const double p = proj[i];
            const bool left = threshold >= p;
            const double* x = X + std::ptrdiff_t(r) * d;
            for (std::size_t u = 0; u < k; ++u) {
                const bool held_left = left_when_held(threshold, p, terms.coef[u],
                                                      x[terms.used[u]], terms.centre[u]);
                const int64_t change = int64_t(held_left) - int64_t(left);
                sums[2 * u] += change * q.g[r];
                sums[2 * u + 1] += change * q.h[r];
            }
        }
    });
    moved.assign(2 * k, 0);
    for (int32_t c = 0; c < chunks.count; ++c) {
        for (std::size_t e = 0; e < 2 * k; ++e) moved[e] += parts[2 * k * std::size_t(c) + e];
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
