// The importances' credit of a histogram split: the rule of gain_credit.h (the gain the split
// would lose at its threshold with a feature's term held at the feature's centre over the node)
// on integer sums. The centre is the mean of the feature's bin values over the node's rows, from
// the node's histogram, and the rows a held term moves across the threshold carry their
// quantised statistics, so every sum is exact: the same for any thread count and any division
// of the rows into blocks or shards. A large node's moved sums are estimated from a sample of
// its rows chosen by their global indices, which every division of the rows agrees on.
#pragma once

#include <cstdint>
#include <vector>

#include "binned_matrix.h"
#include "core/threads/thread_pool.h"
#include "histogram.h"
#include "quantised_stats.h"
#include "sparse_rows.h"

namespace vantrel {

// The terms of a hyperplane that the credit holds, one per feature of nonzero coefficient.
struct HeldTerms {
    std::vector<int32_t> used;   // the features, in index order
    std::vector<double> coef;    // their coefficients
    std::vector<double> centre;  // their centres over the node
};

// Rows of a node above which its moved sums come from a sample of more than half as many up to
// this many: each row they read waits on memory (a node's rows are scattered over X), so that
// reading every row of a large node cost about as much as finding its split, where a sample of
// this size moves the importances by about a hundredth at most.
constexpr int64_t kCreditRows = 8192;

// The rows a node's moved sums read: those whose row key (row_keys) agrees with key in the
// low shift bits, about one in 2^shift (every row when shift is 0).
struct CreditSample {
    uint8_t shift = 0;
    uint8_t key = 0;
};

// The sample of a node of these totals at this path, so that every process holding some of
// its rows draws the same one, and the draws differ between nodes and trees.
CreditSample credit_sample(const BinSums& totals, uint64_t path);

// Appends the keys of the n rows of global indices first, first + 1, ... (a hash of each).
void append_row_keys(int64_t first, int32_t n, std::vector<uint8_t>& keys);

// The terms of coef (d entries) and their centres from the node's histogram: each bin's value
// weighted by its row count, over the rows with a bin (the missing bin aside).
void held_terms(const BinnedMatrix& bins, const BinSums* hist, const double* coef,
                HeldTerms& out);

// Sets moved (two entries a term: g, then h) to the quantised w g and w h of the rows, among
// the n at rows with projections proj and in sample (keys by row), that holding the term
// moves onto the left side of threshold, less those it moves off it. X is row-major with d
// features; a projection that is not a number stays right.
void moved_sums(const double* X, int32_t d, const int32_t* rows, int32_t n,
                const double* proj, double threshold, const QuantisedStats& q,
                const HeldTerms& terms, const uint8_t* keys, CreditSample sample,
                std::vector<int64_t>& moved, ThreadPool& pool);

// moved_sums of the rows of X that sparse lists (X has d features).
void moved_sums(const SparseRows& sparse, int32_t d, const int32_t* rows, int32_t n,
                const double* proj, double threshold, const QuantisedStats& q,
                const HeldTerms& terms, const uint8_t* keys, CreditSample sample,
                std::vector<int64_t>& moved, ThreadPool& pool);

// Adds gain to feature_gains by gain_credit.h's rule, each term's gain held from the node's
// totals, the split's left sums and the term's moved sums of the sample (scaled by 2^shift).
void credit_held_terms(double gain, const BinSums& totals, const BinSums& left,
                       const std::vector<int64_t>& moved, CreditSample sample,
                       const QuantisedStats& q, double reg_lambda, const HeldTerms& terms,
                       std::vector<double>& feature_gains);

}  // namespace vantrel
