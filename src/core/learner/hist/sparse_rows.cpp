#include "sparse_rows.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include "core/kernels/vector_kernel.h"
#include "core/threads/grains.h"

namespace vantrel {

namespace {

// Rows per chunk of a histogram, each chunk into a histogram of its own, at least: a chunk
// clears and merges its histogram, so it also needs this many times as many entries as bins.
constexpr int64_t kHistGrain = 4096;
constexpr int64_t kEntriesPerBin = 8;
constexpr int64_t kBinGrain = 4096;

// The listed entries of the row x of d values. A row with a value that is not finite has
// every entry listed: each feature's code is then its value's end bin or the missing bin, never
// the zero code. In any other row a zero's code is the zero code, so an entry is listed exactly
// when its value is not zero, and the codes (a column each) need not be read to tell.
int64_t listed_count(const double* x, int32_t d) {
    if (!row_finite(x, d)) return d;
    int64_t count = 0;
    for (int32_t j = 0; j < d; ++j) count += x[j] != 0.0;
    return count;
}

// Positions ahead of the one being read whose lists are requested, and twice as far, whose
// starts are: below the root a node's rows are scattered over the lists.
constexpr int64_t kListsAhead = 16;

// Requests the lists of the row at position i + kListsAhead and the start of the row at
// i + 2 kListsAhead, those that exist of the n.
inline void prefetch_lists(const SparseRows& sparse, const int32_t* rows, int64_t i, int64_t n,
                           bool values) {
    if (i + 2 * kListsAhead < n) {
        const int32_t r = rows[i + 2 * kListsAhead];
        __builtin_prefetch(&sparse.start[r]);
        if (values) __builtin_prefetch(&sparse.value_start[r]);
    }
    if (i + kListsAhead >= n) return;
    const int32_t r = rows[i + kListsAhead];
    const int64_t first = sparse.start[r];
    const int64_t last = sparse.start[r + 1] - 1;
    if (last < first) return;
    __builtin_prefetch(&sparse.slot[first]);
    __builtin_prefetch(&sparse.slot[last]);
    if (values) __builtin_prefetch(&sparse.value[sparse.value_start[r]]);
}

// Row r's sum from its entry k and stored value v to its end, onto s; bin_coef holds each
// histogram bin's feature's coefficient.
inline double listed_sum(const SparseRows& sparse, const double* bin_coef, int32_t r, int64_t k,
                         int64_t v, double s) {
    const int32_t* slot = sparse.slot.data();
    const double* value = sparse.value.data();
    for (const int64_t end = sparse.start[r + 1]; k < end; ++k) {
        const double x = listed_value(value, slot[k], v);
        s = std::fma(x, bin_coef[slot_bin(slot[k])], s);
    }
    return s;
}

// A row's entries lie in row order, so its sum reads one short run of them. Rows are taken
// four at a time, their sums side by side over the entries all four have, each row's own
// entries in order.
VANTREL_VECTOR_KERNEL
void project_listed(const SparseRows& sparse, const int32_t* rows, int64_t n,
                    const double* bin_coef, double* proj) {
    const int64_t* start = sparse.start.data();
    const int64_t* value_start = sparse.value_start.data();
    const int32_t* slot = sparse.slot.data();
    const double* value = sparse.value.data();
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (int64_t a = i; a < i + 4; ++a) prefetch_lists(sparse, rows, a, n, true);
        int64_t k[4], v[4], length[4];
        double s[4];
        for (int32_t t = 0; t < 4; ++t) {
            const int32_t r = rows[i + t];
            k[t] = start[r];
            v[t] = value_start[r];
            length[t] = start[r + 1] - k[t];
            s[t] = 0.0;
        }
        const int64_t common =
            std::min(std::min(length[0], length[1]), std::min(length[2], length[3]));
        for (int64_t step = 0; step < common; ++step) {
            for (int32_t t = 0; t < 4; ++t) {
                const int32_t e = slot[k[t]++];
                const double x = listed_value(value, e, v[t]);
                s[t] = std::fma(x, bin_coef[slot_bin(e)], s[t]);
            }
        }
        for (int32_t t = 0; t < 4; ++t) {
            proj[i + t] = listed_sum(sparse, bin_coef, rows[i + t], k[t], v[t], s[t]);
        }
    }
    for (; i < n; ++i) {
        const int32_t r = rows[i];
        proj[i] = listed_sum(sparse, bin_coef, r, start[r], value_start[r], 0.0);
    }
}

// Adds the listed entries of positions [begin, end) to hist, each bin's four sums by Add;
// returns the rows' sums.
template <class Add>
inline BinSums add_listed(const SparseRows& sparse, const QuantisedStats& q, const int32_t* rows,
                          int64_t begin, int64_t end, BinSums* hist) {
    const int64_t* start = sparse.start.data();
    const int32_t* slot = sparse.slot.data();
    BinSums total;
    for (int64_t i = begin; i < end; ++i) {
        prefetch_lists(sparse, rows, i, end, false);
        const int32_t r = rows[i];
        const BinSums s = row_sums(q, r);
        total.add(s);
        // In locals: the sums added are integers, which the bounds could be read from again.
        const int64_t last = start[r + 1];
        for (int64_t k = start[r]; k < last; ++k) Add::to(hist[slot_bin(slot[k])], s);
    }
    return total;
}

struct AddSums {
    static void to(BinSums& bin, const BinSums& s) { bin.add(s); }
};

BinSums add_listed_plain(const SparseRows& sparse, const QuantisedStats& q, const int32_t* rows,
                         int64_t begin, int64_t end, BinSums* hist) {
    return add_listed<AddSums>(sparse, q, rows, begin, end, hist);
}

#ifdef VANTREL_AVX2_KERNELS
// The four sums of a bin added as one vector of four 64-bit integers.
struct AddSumsAvx2 {
    VANTREL_AVX2 static void to(BinSums& bin, const BinSums& s) {
        static_assert(sizeof(BinSums) == 4 * sizeof(int64_t), "four sums side by side");
        __m256i* at = reinterpret_cast<__m256i*>(&bin);
        const __m256i add = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&s));
        _mm256_storeu_si256(at, _mm256_add_epi64(_mm256_loadu_si256(at), add));
    }
};

// Flattened, so that the vector adds are inlined where the target allows them.
VANTREL_AVX2 __attribute__((flatten))
BinSums add_listed_avx2(const SparseRows& sparse, const QuantisedStats& q, const int32_t* rows,
                        int64_t begin, int64_t end, BinSums* hist) {
    return add_listed<AddSumsAvx2>(sparse, q, rows, begin, end, hist);
}
#endif

BinSums add_listed(const SparseRows& sparse, const QuantisedStats& q, const int32_t* rows,
                   int64_t begin, int64_t end, BinSums* hist) {
#ifdef VANTREL_AVX2_KERNELS
    if (cpu_has_avx2()) return add_listed_avx2(sparse, q, rows, begin, end, hist);
#endif
    return add_listed_plain(sparse, q, rows, begin, end, hist);
}

}  // namespace

SparseRows sparse_rows(const double* X, int32_t n, int32_t d, const BinnedMatrix& bins,
                       ThreadPool& pool) {
    SparseRows out;
    // A pass reads every value of its rows, as the SEFR sums do.
    const Chunks chunks(n, kSefrGrain, pool.size());
    std::vector<int64_t> counts(chunks.count, 0);
    pool.run(chunks.count, [&](int32_t c) {
        int64_t count = 0;
        for (int64_t r = chunks.begin(c); r < chunks.end(c); ++r) {
            count += listed_count(X + r * d, d);
        }
        counts[c] = count;
    });
    int64_t total = 0;
    for (const int64_t count : counts) total += count;
    out.listed = total;
    if (!mostly_zeros(total, n, d)) return out;

    out.zero_code.resize(d);
    for (int32_t j = 0; j < d; ++j) {
        out.zero_code[j] = static_cast<uint8_t>(bins.bins(j).bin_of(0.0));
    }
    out.start.resize(std::size_t(n) + 1);
    out.slot.resize(std::size_t(total));
    // Every entry's value, until the bins holding one are known.
    std::vector<double> values(out.slot.size());
    std::vector<int64_t> first(chunks.count, 0);
    for (int32_t c = 1; c < chunks.count; ++c) first[c] = first[c - 1] + counts[c - 1];
    pool.run(chunks.count, [&](int32_t c) {
        int64_t at = first[c];
        for (int64_t r = chunks.begin(c); r < chunks.end(c); ++r) {
            out.start[r] = at;
            const double* x = X + r * d;
            const bool all = !row_finite(x, d);
            for (int32_t j = 0; j < d; ++j) {
                if (!all && x[j] == 0.0) continue;
                out.slot[at] = 2 * (bins.offset(j) + bins.code(static_cast<int32_t>(r), j));
                values[at] = x[j];
                ++at;
            }
        }
    });
    out.start[n] = total;

    // The bins whose entries all hold one value (the same bits), in one pass over the entries.
    const int32_t size = bins.total_bins();
    enum : uint8_t { kNone, kOne, kSeveral };
    std::vector<uint8_t> held(size, kNone);
    out.value.assign(size, 0.0);
    out.bin_lo.assign(size, std::numeric_limits<double>::infinity());
    out.bin_hi.assign(size, -std::numeric_limits<double>::infinity());
    for (int64_t e = 0; e < total; ++e) {
        const int32_t bin = slot_bin(out.slot[e]);
        if (!std::isnan(values[e])) {
            out.bin_lo[bin] = std::min(out.bin_lo[bin], values[e]);
            out.bin_hi[bin] = std::max(out.bin_hi[bin], values[e]);
        }
        if (held[bin] == kNone) {
            held[bin] = kOne;
            out.value[bin] = values[e];
        } else if (held[bin] == kOne &&
                   std::memcmp(&out.value[bin], &values[e], sizeof(double)) != 0) {
            held[bin] = kSeveral;
        }
    }
    // The other entries' values stored, row by row.
    pool.run(chunks.count, [&](int32_t c) {
        int64_t count = 0;
        for (int64_t e = out.start[chunks.begin(c)]; e < out.start[chunks.end(c)]; ++e) {
            const int32_t stored = held[slot_bin(out.slot[e])] == kSeveral;
            out.slot[e] |= stored;
            count += stored;
        }
        counts[c] = count;
    });
    first[0] = size;
    for (int32_t c = 1; c < chunks.count; ++c) first[c] = first[c - 1] + counts[c - 1];
    const int64_t stored_total = first[chunks.count - 1] + counts[chunks.count - 1];
    out.value.resize(std::size_t(stored_total) + 1, 0.0);
    out.value_start.resize(std::size_t(n) + 1);
    pool.run(chunks.count, [&](int32_t c) {
        int64_t at = first[c];
        for (int64_t r = chunks.begin(c); r < chunks.end(c); ++r) {
            out.value_start[r] = at;
            for (int64_t e = out.start[r]; e < out.start[r + 1]; ++e) {
                if (slot_stored(out.slot[e])) out.value[at++] = values[e];
            }
        }
    });
    out.value_start[n] = stored_total;
    out.bin_feature.resize(size);
    for (int32_t j = 0; j < d; ++j) {
        std::fill(out.bin_feature.begin() + bins.offset(j),
                  out.bin_feature.begin() + bins.offset(j + 1), j);
    }
    return out;
}

ValueRange project_sparse(const SparseRows& sparse, const int32_t* rows, int32_t n,
                          const double* coef, double* proj, ThreadPool& pool) {
    // A bin's coefficient read from the entry's bin, one load fewer an entry.
    std::vector<double> bin_coef(sparse.bin_feature.size());
    for (std::size_t b = 0; b < bin_coef.size(); ++b) bin_coef[b] = coef[sparse.bin_feature[b]];
    return project_with_range(n, proj, pool, [&](int64_t b, int64_t e) {
        project_listed(sparse, rows + b, e - b, bin_coef.data(), proj + b);
    });
}

void build_sparse_histogram(const BinnedMatrix& bins, const SparseRows& sparse,
                            const QuantisedStats& q, const int32_t* rows, int32_t n,
                            BinSums* hist, std::vector<BinSums>& scratch, ThreadPool& pool) {
    const int32_t size = bins.total_bins();
    std::fill(hist, hist + size, BinSums{});
    const int64_t lists = std::max<int64_t>(1, int64_t(sparse.start.size()) - 1);
    const int64_t per_row = std::max<int64_t>(1, sparse.listed / lists);
    const Chunks chunks(n, std::max(kHistGrain, kEntriesPerBin * size / per_row), pool.size());
    // Chunk 0 builds into hist, the others into scratch; integer sums add up in any order.
    scratch.assign(std::size_t(size) * (chunks.count - 1), BinSums{});
    std::vector<BinSums> totals(chunks.count);
    pool.run(chunks.count, [&](int32_t c) {
        BinSums* out = c == 0 ? hist : scratch.data() + std::size_t(size) * (c - 1);
        totals[c] = add_listed(sparse, q, rows, chunks.begin(c), chunks.end(c), out);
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
