#include "gain_credit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/kernels/vector_kernel.h"
#include "split_search.h"

namespace vantrel {

namespace {

// Positions per chunk of the row sums. The chunks do not depend on the thread count, and
// their partial sums are added in chunk order, so the sums are the same bits for any.
constexpr int32_t kChunk = 4096;
// Features whose sums share one pass over a chunk's rows.
constexpr int32_t kBlock = 32;
// Rows ahead whose features are requested while a row is summed (a node's rows are scattered
// over X).
constexpr int32_t kAhead = 32;

inline void prefetch_row(const double* X, int32_t d, int32_t row, int32_t j0) {
    __builtin_prefetch(X + std::ptrdiff_t(row) * d + j0);
}

// out[j] = sum of w[i] X[rows[i], j] over positions first..last-1 in order, every feature.
VANTREL_VECTOR_KERNEL
void weighted_sums(const double* X, int32_t d, const int32_t* rows, const double* w,
                   int32_t first, int32_t last, double* out) {
    for (int32_t j0 = 0; j0 < d; j0 += kBlock) {
        const int32_t width = std::min(kBlock, d - j0);
        alignas(64) double sum[kBlock] = {};
        for (int32_t i = first; i < last; ++i) {
            if (i + kAhead < last) prefetch_row(X, d, rows[i + kAhead], j0);
            const double* __restrict row = X + std::ptrdiff_t(rows[i]) * d + j0;
            for (int32_t t = 0; t < width; ++t) sum[t] += w[i] * row[t];
        }
        std::copy(sum, sum + width, out + j0);
    }
}

// The sums of w g and w h over positions first..last-1 that holding each feature's term at
// its mean moves onto the left side of the split (negative for rows that leave it), every
// feature; those of features of zero coefficient are never read.
VANTREL_VECTOR_KERNEL
void moved_sums(const double* X, int32_t d, const int32_t* rows, const FoundSplit& split,
                const double* wg, const double* wh, const double* mean, int32_t first,
                int32_t last, double* out_g, double* out_h) {
    const double threshold = split.threshold;
    for (int32_t j0 = 0; j0 < d; j0 += kBlock) {
        const int32_t width = std::min(kBlock, d - j0);
        alignas(64) double coef[kBlock];
        alignas(64) double centre[kBlock];
        std::copy(split.coef + j0, split.coef + j0 + width, coef);
        std::copy(mean + j0, mean + j0 + width, centre);
        alignas(64) double sum_g[kBlock] = {};
        alignas(64) double sum_h[kBlock] = {};
        for (int32_t i = first; i < last; ++i) {
            if (i + kAhead < last) prefetch_row(X, d, rows[i + kAhead], j0);
            const double* __restrict row = X + std::ptrdiff_t(rows[i]) * d + j0;
            const double p = split.proj[i];
            const double side = threshold >= p ? 1.0 : 0.0;
            const double a = wg[i];
            const double b = wh[i];
            for (int32_t t = 0; t < width; ++t) {
                // -1, 0 or +1: the row would leave the left side, stay, or join it.
                const double change =
                    (left_when_held(threshold, p, coef[t], row[t], centre[t]) ? 1.0 : 0.0) - side;
                sum_g[t] += change * a;
                sum_h[t] += change * b;
            }
        }
        std::copy(sum_g, sum_g + width, out_g + j0);
        std::copy(sum_h, sum_h + width, out_h + j0);
    }
}

}  // namespace

void share_by_loss(double gain, const std::vector<int32_t>& used, const std::vector<double>& loss,
                   std::vector<double>& feature_gains) {
    const std::size_t k = used.size();
    double total = 0.0;
    for (std::size_t u = 0; u < k; ++u) total += loss[u];
    const bool by_loss = total > 0.0 && std::isfinite(total);
    for (std::size_t u = 0; u < k; ++u) {
        feature_gains[used[u]] += gain * (by_loss ? loss[u] / total : 1.0 / double(k));
    }
}

GainCredit::GainCredit(const double* X, int32_t d, double reg_lambda, ThreadPool& pool)
    : X_(X), d_(d), reg_lambda_(reg_lambda), pool_(pool) {}

void GainCredit::add(const NodeStats& stats, const NodeTotals& totals, const int32_t* rows,
                     int32_t n, const FoundSplit& split, std::vector<double>& feature_gains) {
    used_.clear();
    for (int32_t j = 0; j < d_; ++j) {
        if (split.coef[j] != 0.0) used_.push_back(j);
    }
    const int32_t k = static_cast<int32_t>(used_.size());
    if (k == 1) {
        feature_gains[used_[0]] += split.gain;
        return;
    }

    wg_.resize(n);
    wh_.resize(n);
    double weight = 0.0;
    double gl = 0.0;
    double hl = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        wg_[i] = stats.w[i] * stats.g[i];
        wh_[i] = stats.w[i] * stats.h[i];
        weight += stats.w[i];
        if (split.threshold >= split.proj[i]) {
            gl += wg_[i];
            hl += wh_[i];
        }
    }

    // A feature of nonzero coefficient has a number in every row of the node (SEFR gives a
    // feature with a missing value there no weight); a projection that is not a number goes
    // right either way.
    const int32_t chunks = (n + kChunk - 1) / kChunk;
    auto first = [](int32_t c) { return c * kChunk; };
    auto last = [n](int32_t c) { return std::min(n, (c + 1) * kChunk); };
    partial_g_.resize(std::size_t(chunks) * d_);
    partial_h_.resize(std::size_t(chunks) * d_);
    pool_.run(chunks, [&](int32_t c) {
        weighted_sums(X_, d_, rows, stats.w.data(), first(c), last(c),
                      partial_g_.data() + std::ptrdiff_t(c) * d_);
    });
    mean_.assign(d_, 0.0);
    for (int32_t c = 0; c < chunks; ++c) {
        for (int32_t j = 0; j < d_; ++j) mean_[j] += partial_g_[std::size_t(c) * d_ + j];
    }
    for (double& m : mean_) m /= weight;
    pool_.run(chunks, [&](int32_t c) {
        moved_sums(X_, d_, rows, split, wg_.data(), wh_.data(), mean_.data(), first(c), last(c),
                   partial_g_.data() + std::ptrdiff_t(c) * d_,
                   partial_h_.data() + std::ptrdiff_t(c) * d_);
    });

    const double p = (reg_lambda_ + 1e-12) + totals.h;
    const double kept = split_gain(gl, hl, totals.g, reg_lambda_, p);
    loss_.resize(k);
    for (int32_t u = 0; u < k; ++u) {
        const int32_t j = used_[u];
        double moved_g = 0.0;
        double moved_h = 0.0;
        for (int32_t c = 0; c < chunks; ++c) {
            moved_g += partial_g_[std::size_t(c) * d_ + j];
            moved_h += partial_h_[std::size_t(c) * d_ + j];
        }
        const double held = split_gain(gl + moved_g, hl + moved_h, totals.g, reg_lambda_, p);
        loss_[u] = lost_gain(kept, held);
    }
    share_by_loss(split.gain, used_, loss_, feature_gains);
}

}  // namespace vantrel
