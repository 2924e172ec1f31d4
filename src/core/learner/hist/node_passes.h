// The three passes over a node's rows that read X, each in the layout the learner keeps: the
// row-major X, or the lists of entries of mostly-zero rows when it built them. The in-process
// finder and a data-parallel shard choose the same way, so they stay the same bits.
#pragma once

#include <cstdint>
#include <vector>

#include "binned_matrix.h"
#include "code_projection.h"
#include "core/threads/thread_pool.h"
#include "hist_gain_credit.h"
#include "hist_sefr.h"
#include "histogram.h"
#include "quantised_stats.h"
#include "sparse_rows.h"

namespace vantrel {

// X (n × d, row-major) and its lists of entries, empty unless X is mostly zeros.
struct NodeRows {
    const double* X;
    int32_t d;
    const SparseRows* sparse;
};

// A parent given loses the histogram built (parent -= hist).
inline void build_histogram(const NodeRows& x, const BinnedMatrix& bins, const QuantisedStats& q,
                            const int32_t* rows, int32_t n, BinSums* hist,
                            std::vector<BinSums>& scratch, ThreadPool& pool,
                            BinSums* parent = nullptr) {
    if (x.sparse->empty()) {
        build_histogram(bins, q, rows, n, hist, scratch, pool, parent);
        return;
    }
    build_sparse_histogram(bins, *x.sparse, q, rows, n, hist, scratch, pool);
    if (parent) subtract_histogram(parent, hist, bins.total_bins(), pool);
}

inline ValueRange project_node(const NodeRows& x, const int32_t* rows, int32_t n,
                               const double* coef, double* proj, ThreadPool& pool) {
    return x.sparse->empty() ? project_node(x.X, x.d, rows, n, coef, proj, pool)
                             : project_sparse(*x.sparse, rows, n, coef, proj, pool);
}

// The projections a node's threshold is chosen on, and their finite range: from the codes,
// with their radii, when the bins' extremes are given (the whole matrix is not mostly zeros)
// and coef uses a feature (true: the rows near a threshold are then made exact by
// exact_near_threshold); exact otherwise.
inline bool threshold_projections(const NodeRows& x, const BinnedMatrix& bins,
                                  const BinExtremes* extremes, const double* coef,
                                  const int32_t* rows, int32_t n, CodeTerms& terms, double* proj,
                                  float* radius, ValueRange& range, ThreadPool& pool) {
    if (extremes != nullptr) {
        code_terms(bins, *extremes, coef, terms);
        if (!terms.used.empty()) {
            range = project_codes(bins, terms, rows, n, proj, radius, pool);
            return true;
        }
    }
    range = project_node(x, rows, n, coef, proj, pool);
    return false;
}

inline void moved_sums(const NodeRows& x, const int32_t* rows, int32_t n, const double* proj,
                       double threshold, const QuantisedStats& q, const HeldTerms& terms,
                       const uint8_t* keys, CreditSample sample, std::vector<int64_t>& moved,
                       ThreadPool& pool) {
    if (x.sparse->empty()) {
        moved_sums(x.X, x.d, rows, n, proj, threshold, q, terms, keys, sample, moved, pool);
    } else {
        moved_sums(*x.sparse, x.d, rows, n, proj, threshold, q, terms, keys, sample, moved,
                   pool);
    }
}

}  // namespace vantrel
