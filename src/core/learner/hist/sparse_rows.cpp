#include "sparse_rows.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/kernels/vector_kernel.h"
#include "core/threads/grains.h"

namespace vantrel {

namespace {

constexpr int64_t kRowsPerChunk = 8192;
// Rows per chunk of a histogram, each chunk into a histogram of its own.
constexpr int64_t kHistGrain = 32768;
constexpr int64_t kBinGrain = 4096;

bool listed(const double* x, const BinnedMatrix& bins, const std::vector<uint8_t>& zero_code,
            int64_t r, int32_t j) {
    // Not a number compares unequal to zero, so it is listed.
    return x[j] != 0.0 || bins.code(static_cast<int32_t>(r), j) != zero_code[j];
}

// The entries' values lie in row order, so a row's sum reads one short run of them.
VANTREL_VECTOR_KERNEL
void project_listed(const SparseRows& sparse, const int32_t* rows, int64_t n, const double* coef,
                    double* proj) {
    const int64_t* start = sparse.start.data();
    const int32_t* feature = sparse.feature.data();
    const double* value = sparse.value.data();
    for (int64_t i = 0; i < n; ++i) {
        const int32_t r = rows[i];
        double s = 0.0;
        for (int64_t k = start[r]; k < start[r + 1]; ++k) {
            s = std::fma(value[k], coef[feature[k]], s);
        }
        proj[i] = s;
    }
}

// Adds the listed entries of positions [begin, end) to hist; returns the rows' sums.
BinSums add_listed(const BinnedMatrix& bins, const SparseRows& sparse, const QuantisedStats& q,
                   const int32_t* rows, int64_t begin, int64_t end, BinSums* hist) {
    BinSums total;
    for (int64_t i = begin; i < end; ++i) {
        const int32_t r = rows[i];
        const BinSums s = row_sums(q, r);
        total.add(s);
        for (int64_t k = sparse.start[r]; k < sparse.start[r + 1]; ++k) {
            hist[bins.offset(sparse.feature[k]) + sparse.code[k]].add(s);
        }
    }
    return total;
}

}  // namespace

SparseRows sparse_rows(const double* X, int32_t n, int32_t d, const BinnedMatrix& bins,
                       ThreadPool& pool) {
    SparseRows out;
    std::vector<uint8_t> zero_code(d);
    for (int32_t j = 0; j < d; ++j) zero_code[j] = static_cast<uint8_t>(bins.bins(j).bin_of(0.0));
    const Chunks chunks(n, kRowsPerChunk, pool.size());
    std::vector<int64_t> counts(chunks.count, 0);
    pool.run(chunks.count, [&](int32_t c) {
        int64_t count = 0;
        for (int64_t r = chunks.begin(c); r < chunks.end(c); ++r) {
            const double* x = X + r * d;
            for (int32_t j = 0; j < d; ++j) count += listed(x, bins, zero_code, r, j);
        }
        counts[c] = count;
    });
    int64_t total = 0;
    for (const int64_t count : counts) total += count;
    out.listed = total;
    if (!mostly_zeros(total, n, d)) return out;

    out.zero_code = std::move(zero_code);
    out.start.resize(std::size_t(n) + 1);
    out.feature.resize(std::size_t(total));
    out.code.resize(std::size_t(total));
    out.value.resize(std::size_t(total));
    std::vector<int64_t> first(chunks.count, 0);
    for (int32_t c = 1; c < chunks.count; ++c) first[c] = first[c - 1] + counts[c - 1];
    pool.run(chunks.count, [&](int32_t c) {
        int64_t at = first[c];
        for (int64_t r = chunks.begin(c); r < chunks.end(c); ++r) {
            out.start[r] = at;
            const double* x = X + r * d;
            for (int32_t j = 0; j < d; ++j) {
                if (!listed(x, bins, out.zero_code, r, j)) continue;
                out.feature[at] = j;
                out.code[at] = bins.code(static_cast<int32_t>(r), j);
                out.value[at] = x[j];
                ++at;
            }
        }
    });
    out.start[n] = total;
    return out;
}

ValueRange project_sparse(const SparseRows& sparse, const int32_t* rows, int32_t n,
                          const double* coef, double* proj, ThreadPool& pool) {
    return project_with_range(n, proj, pool, [&](int64_t b, int64_t e) {
        project_listed(sparse, rows + b, e - b, coef, proj + b);
    });
}

void build_sparse_histogram(const BinnedMatrix& bins, const SparseRows& sparse,
                            const QuantisedStats& q, const int32_t* rows, int32_t n,
                            BinSums* hist, std::vector<BinSums>& scratch, ThreadPool& pool) {
    const int32_t size = bins.total_bins();
    std::fill(hist, hist + size, BinSums{});
    const Chunks chunks(n, kHistGrain, pool.size());
    // Chunk 0 builds into hist, the others into scratch; integer sums add up in any order.
    scratch.assign(std::size_t(size) * (chunks.count - 1), BinSums{});
    std::vector<BinSums> totals(chunks.count);
    pool.run(chunks.count, [&](int32_t c) {
        BinSums* out = c == 0 ? hist : scratch.data() + std::size_t(size) * (c - 1);
        totals[c] = add_listed(bins, sparse, q, rows, chunks.begin(c), chunks.end(c), out);
    });
    BinSums total;
    for (const BinSums& t : totals) total.add(t);
    parallel_for(pool, size, kBinGrain, [&](int64_t b, int64_t e) {
        for (int32_t c = 1; c < chunks.count; ++c) {
            const BinSums* part = scratch.data() + std::size_t(size) * (c - 1);
            for (int64_t i = b; i < e; ++i) hist[i].add(part[i]);
        }
    });
    // The rows a feature does not list are in its zero bin.
    for (int32_t j = 0; j < bins.features(); ++j) {
        BinSums* h = hist + bins.offset(j);
        BinSums rest = total;
        for (int32_t b = 0; b <= bins.bins(j).count(); ++b) rest.subtract(h[b]);
        h[sparse.zero_code[j]].add(rest);
    }
}

}  // namespace vantrel
