#include "histogram.h"

#include <algorithm>
#include <atomic>

#include "core/kernels/vector_kernel.h"

namespace vantrel {

namespace {

// Rows per chunk below which a histogram is built on one thread: each chunk clears and adds
// a whole histogram of its own, which 8,192 rows outweigh (32 of a row's features a bin); a
// thread with every feature of its rows reads each row's index and sums once for all of them,
// where threads that share the features each read every row.
constexpr int64_t kHistGrain = 8192;
constexpr int64_t kRowGrain = 8192;
// Bins a thread adds up or subtracts: a histogram of 20 features (about 5,000 bins) on four.
constexpr int64_t kBinGrain = 1024;

// Rows whose sums are gathered at a time (in the first-level cache with the histograms of a
// group), then added to the features of each group.
constexpr int64_t kBlock = 1024;
// Features filled in one pass over a block: a row's index and sums are read once for all
// of them, and their four histograms still fit the first-level cache.
constexpr int32_t kGroup = 4;

// Whether block[k] == block[0] + k for every k < m: a run of consecutive rows (every row of a
// node without subsampling, the root above all), whose codes and statistics are then read in
// order, without the gather through the indices.
bool is_run(const int32_t* block, int64_t m) {
    const uint32_t first = static_cast<uint32_t>(block[0]);
    bool run = true;
    for (int64_t k = 0; k < m; ++k) run &= static_cast<uint32_t>(block[k]) == first + uint32_t(k);
    return run;
}

// Adds the m rows row(0), ..., row(m - 1) of one block to the bins of features [first, last);
// sums has room for them. Inlined into add_rows, so that both forms of the block are built for
// each target of that kernel.
template <class Row>
__attribute__((always_inline)) inline void add_block(const BinnedMatrix& bins,
                                                     const QuantisedStats& q, Row row, int64_t m,
                                                     int32_t first, int32_t last, BinSums* sums,
                                                     BinSums* hist) {
    for (int64_t k = 0; k < m; ++k) sums[k] = row_sums(q, row(k));
    int32_t j = first;
    for (; j + kGroup <= last; j += kGroup) {
        const uint8_t* column[kGroup];
        BinSums* h[kGroup];
        for (int32_t t = 0; t < kGroup; ++t) {
            column[t] = bins.column(j + t);
            h[t] = hist + bins.offset(j + t);
        }
        for (int64_t k = 0; k < m; ++k) {
            const int32_t r = row(k);
            for (int32_t t = 0; t < kGroup; ++t) h[t][column[t][r]].add(sums[k]);
        }
    }
    for (; j < last; ++j) {
        const uint8_t* column = bins.column(j);
        BinSums* h = hist + bins.offset(j);
        for (int64_t k = 0; k < m; ++k) h[column[row(k)]].add(sums[k]);
    }
}

// Adds rows [begin, end) to the bins of features [first, last).
VANTREL_VECTOR_KERNEL
void add_rows(const BinnedMatrix& bins, const QuantisedStats& q, const int32_t* rows,
              int64_t begin, int64_t end, int32_t first, int32_t last, BinSums* hist) {
    BinSums sums[kBlock];
    for (int64_t b = begin; b < end; b += kBlock) {
        const int64_t m = std::min(kBlock, end - b);
        const int32_t* block = rows + b;
        if (is_run(block, m)) {
            const int32_t start = block[0];
            add_block(bins, q, [start](int64_t k) { return start + static_cast<int32_t>(k); }, m,
                      first, last, sums, hist);
        } else {
            add_block(bins, q, [block](int64_t k) { return block[k]; }, m, first, last, sums, hist);
        }
    }
}

// Rows a histogram task claims at a time: about eight runs a task, whole blocks.
int64_t claimed_run(int64_t n, int32_t tasks) {
    const int64_t blocks = (n + 8 * kBlock * tasks - 1) / (8 * kBlock * tasks);
    return std::max<int64_t>(blocks, 4) * kBlock;
}

void subtract_range(BinSums* hist, const BinSums* other, int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) hist[i].subtract(other[i]);
}

}  // namespace

BinSums sum_rows(const QuantisedStats& q, const int32_t* rows, int32_t n, ThreadPool& pool) {
    const Chunks chunks(n, kRowGrain, pass_tasks(pool));
    std::vector<BinSums> sums(chunks.count);
    pool.run(chunks.count, [&](int32_t c) {
        // In locals: the loop stores no integer that the bounds could be read from again.
        const int64_t end = chunks.end(c);
        BinSums sum;
        for (int64_t k = chunks.begin(c); k < end; ++k) sum.add(row_sums(q, rows[k]));
        sums[c] = sum;
    });
    BinSums total;
    for (const BinSums& s : sums) total.add(s);
    return total;
}

void build_histogram(const BinnedMatrix& bins, const QuantisedStats& q, const int32_t* rows,
                     int32_t n, BinSums* hist, std::vector<BinSums>& scratch, ThreadPool& pool,
                     BinSums* parent) {
    const int32_t size = bins.total_bins();
    const int32_t d = bins.features();
    const Chunks chunks(n, kHistGrain, pool.size());
    // Every histogram is cleared, and taken from the parent, by the task that fills it (or
    // adds it up): on the calling thread alone those passes over every bin held the
    // workers up.
    if (chunks.count < pool.size()) {
        // Too few rows for a histogram per thread: the threads share the features instead,
        // each feature filled by one of them from all the rows.
        const Chunks groups(d, 1, n >= kRowGrain ? pool.size() : 1);
        pool.run(groups.count, [&](int32_t c) {
            const int32_t first = static_cast<int32_t>(groups.begin(c));
            const int32_t last = static_cast<int32_t>(groups.end(c));
            const int32_t b = bins.offset(first);
            const int32_t e = bins.offset(last);
            std::fill(hist + b, hist + e, BinSums{});
            add_rows(bins, q, rows, 0, n, first, last, hist);
            if (parent) subtract_range(parent, hist, b, e);
        });
        return;
    }
    // Task 0 builds into hist, the others into scratch, each from runs of rows claimed as it
    // comes free, so that a task held up leaves its rows to the others: integer sums add up
    // to the same whichever histogram holds a row.
    const std::size_t parts = std::size_t(size) * (chunks.count - 1);
    if (scratch.size() < parts) scratch.resize(parts);
    const int64_t run = claimed_run(n, chunks.count);
    std::atomic<int64_t> next{0};
    pool.run(chunks.count, [&](int32_t c) {
        BinSums* out = c == 0 ? hist : scratch.data() + std::size_t(size) * (c - 1);
        std::fill(out, out + size, BinSums{});
        for (;;) {
            const int64_t begin = next.fetch_add(run, std::memory_order_relaxed);
            if (begin >= n) break;
            add_rows(bins, q, rows, begin, std::min<int64_t>(n, begin + run), 0, d, out);
        }
    });
    parallel_for(pool, size, kBinGrain, [&](int64_t b, int64_t e) {
        for (int32_t c = 1; c < chunks.count; ++c) {
            const BinSums* part = scratch.data() + std::size_t(size) * (c - 1);
            for (int64_t i = b; i < e; ++i) hist[i].add(part[i]);
        }
        if (parent) subtract_range(parent, hist, b, e);
    });
}

void subtract_histogram(BinSums* hist, const BinSums* other, int32_t n, ThreadPool& pool) {
    parallel_for(pool, n, kBinGrain,
                 [&](int64_t b, int64_t e) { subtract_range(hist, other, b, e); });
}

}  // namespace vantrel
