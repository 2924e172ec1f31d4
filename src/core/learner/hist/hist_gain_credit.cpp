#include "hist_gain_credit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <numeric>

#include "core/kernels/row_dot.h"
#include "core/kernels/vector_kernel.h"
#include "core/learner/gain_credit.h"
#include "core/learner/node_host.h"
#include "core/learner/split_search.h"
#include "core/threads/grains.h"

namespace vantrel {

CreditSample credit_sample(const BinSums& totals, uint64_t path) {
    CreditSample sample;
    // A key is a byte, so at most one row in 256.
    while (sample.shift < 8 && (totals.count >> sample.shift) > kCreditRows) ++sample.shift;
    uint64_t x = mix64(path);
    for (const int64_t v : {totals.g_pos, totals.g_neg, totals.h, totals.count}) {
        x = mix64(x ^ static_cast<uint64_t>(v));
    }
    sample.key = static_cast<uint8_t>(x);
    return sample;
}

void append_row_keys(int64_t first, int32_t n, std::vector<uint8_t>& keys) {
    for (int32_t r = 0; r < n; ++r) {
        keys.push_back(static_cast<uint8_t>(mix64(static_cast<uint64_t>(first + r))));
    }
}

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
inline void add_moved(const double* X, int32_t d, const int32_t* rows, int64_t begin, int64_t end,
               const double* proj, double threshold, const QuantisedStats& q, int32_t k,
               const int32_t* at, const double* coef, const double* centre, int64_t* moved_g,
               int64_t* moved_h) {
    int64_t left_g = 0;
    int64_t left_h = 0;
    for (int64_t i = begin; i < end; ++i) {
        if (i + kRowsAhead < end) {
            // A sample's rows are far apart: their statistics too are requested ahead.
            const int32_t ahead = rows[i + kRowsAhead];
            prefetch_row(X, d, ahead);
            __builtin_prefetch(q.g.data() + ahead);
            __builtin_prefetch(q.h.data() + ahead);
        }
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

// The two layouts' entry points: built per CPU target, which function templates cannot be.
VANTREL_VECTOR_KERNEL
void add_moved_dense(const double* X, int32_t d, const int32_t* rows, int64_t begin, int64_t end,
                     const double* proj, double threshold, const QuantisedStats& q, int32_t k,
                     const int32_t* at, const double* coef, const double* centre,
                     int64_t* moved_g, int64_t* moved_h) {
    add_moved<true>(X, d, rows, begin, end, proj, threshold, q, k, at, coef, centre, moved_g,
                    moved_h);
}

VANTREL_VECTOR_KERNEL
void add_moved_sparse(const double* X, int32_t d, const int32_t* rows, int64_t begin,
                      int64_t end, const double* proj, double threshold, const QuantisedStats& q,
                      int32_t k, const int32_t* at, const double* coef, const double* centre,
                      int64_t* moved_g, int64_t* moved_h) {
    add_moved<false>(X, d, rows, begin, end, proj, threshold, q, k, at, coef, centre, moved_g,
                     moved_h);
}

// The held terms of mostly-zero rows, ordered so that a row's terms at a zero are found by a
// binary search. At a zero, term u holds a row (at projection p) on the left side when
// threshold >= p - zero[u], with zero[u] = coef[u] * (0.0 - centre[u]) (a zero of either sign
// gives the same side); the larger zero[u], the more rows, so that in ascending order of
// zero[u] the terms holding a row left are the last ones from where the test first holds.
struct ZeroOrder {
    std::vector<int32_t> term;  // the terms by ascending zero[u]
    std::vector<int32_t> rank;  // per term: its place in that order
    std::vector<double> zero;   // zero[u] in that order
    // Per histogram bin, what an entry of it needs, side by side: bins of features without a
    // term have term k, whose sums are dropped.
    struct Entry {
        double coef;
        double centre;
        int32_t rank;
        int32_t term;
    };
    std::vector<Entry> of_bin;
    int32_t top_step = 0;  // the largest power of two at most the number of terms
};

ZeroOrder zero_order(const HeldTerms& terms, const SparseRows& sparse, int32_t d) {
    const int32_t k = static_cast<int32_t>(terms.used.size());
    std::vector<double> zero(k);
    for (int32_t u = 0; u < k; ++u) zero[u] = terms.coef[u] * (0.0 - terms.centre[u]);
    ZeroOrder order;
    order.term.resize(k);
    std::iota(order.term.begin(), order.term.end(), 0);
    std::sort(order.term.begin(), order.term.end(),
              [&](int32_t a, int32_t b) { return zero[a] < zero[b]; });
    order.rank.resize(k);
    order.zero.resize(k);
    for (int32_t s = 0; s < k; ++s) {
        order.rank[order.term[s]] = s;
        order.zero[s] = zero[order.term[s]];
    }
    if (k > 0) {
        order.top_step = 1;
        while (2 * order.top_step <= k) order.top_step *= 2;
    }
    std::vector<ZeroOrder::Entry> of_feature(d, ZeroOrder::Entry{0.0, 0.0, 0, k});
    for (int32_t u = 0; u < k; ++u) {
        of_feature[terms.used[u]] =
            ZeroOrder::Entry{terms.coef[u], terms.centre[u], order.rank[u], u};
    }
    // By bin, an entry's record is one load from its slot.
    order.of_bin.resize(sparse.bin_feature.size());
    for (std::size_t b = 0; b < order.of_bin.size(); ++b) {
        order.of_bin[b] = of_feature[sparse.bin_feature[b]];
    }
    return order;
}

// The moved sums of the rows at positions [begin, end) from their lists: per row, the first
// place in the order whose term holds it left at a zero gets its sums (so that the sums from
// a place on are those the terms there hold left at a zero), and each listed entry of a term
// corrects that term's sums by its own side. zeros (k + 1 g sums, then k + 1 h sums) and
// listed (g then h per term, and a last pair for the entries of features without a term) are
// added to; left gets the rows' sums on the left side.
// A row with threshold >= proj + reach, or not threshold >= proj - reach, is on the same side
// with any term held (or with none, when its projection is not a number), so it adds as much
// to the held sums as to left and moves nothing: it is skipped.
void add_moved_listed(const SparseRows& sparse, const int32_t* rows, int64_t begin, int64_t end,
                      const double* proj, double threshold, double reach,
                      const QuantisedStats& q, const HeldTerms& terms, const ZeroOrder& order,
                      int64_t* zeros, int64_t* listed, int64_t* left) {
    const int32_t k = static_cast<int32_t>(terms.used.size());
    const int64_t* start = sparse.start.data();
    const int64_t* value_start = sparse.value_start.data();
    const int32_t* slot = sparse.slot.data();
    const double* value = sparse.value.data();
    const double* zero = order.zero.data();
    const ZeroOrder::Entry* of_bin = order.of_bin.data();
    // The first place whose test holds (k when none does), by steps of halving length taken
    // or not without a branch (whether a row's test holds is unpredictable), for a block of
    // rows four at a time: each search is a chain of dependent loads, four run side by side.
    constexpr int32_t kBlock = 256;
    constexpr int32_t kListsAhead = 8;
    int32_t places[kBlock];
    int64_t left_g = 0;
    int64_t left_h = 0;
    int32_t near[kBlock];
    for (int64_t b = begin; b < end; b += kBlock) {
        const int32_t block = static_cast<int32_t>(std::min<int64_t>(kBlock, end - b));
        int32_t m = 0;
        for (int32_t i = 0; i < block; ++i) {
            // Below the root a node's rows are scattered: their starts and statistics are
            // requested here, their lists a few rows ahead of the entries' loop.
            const int32_t r = rows[b + i];
            __builtin_prefetch(start + r);
            __builtin_prefetch(value_start + r);
            __builtin_prefetch(q.g.data() + r);
            __builtin_prefetch(q.h.data() + r);
            const double p = proj[b + i];
            near[m] = i;
            m += !(threshold >= p + reach || !(threshold >= p - reach));
        }
        for (int32_t i = 0; i < m; i += 4) {
            int32_t lo[4] = {0, 0, 0, 0};
            double p[4];
            for (int32_t t = 0; t < 4; ++t) p[t] = i + t < m ? proj[b + near[i + t]] : 0.0;
            for (int32_t step = order.top_step; step > 0; step >>= 1) {
                for (int32_t t = 0; t < 4; ++t) {
                    const int32_t at = lo[t] + step - 1;
                    lo[t] += (at < k && !(threshold >= p[t] - zero[at])) ? step : 0;
                }
            }
            for (int32_t t = 0; t < 4 && i + t < m; ++t) places[i + t] = lo[t];
        }
        for (int32_t i = 0; i < m; ++i) {
            if (i + kListsAhead < m) {
                const int32_t ahead = rows[b + near[i + kListsAhead]];
                const int64_t first = start[ahead];
                const int64_t last = start[ahead + 1];
                // An empty list has no last entry to request.
                __builtin_prefetch(slot + first);
                __builtin_prefetch(slot + std::max(first, last - 1));
                __builtin_prefetch(value + value_start[ahead]);
            }
            const int32_t r = rows[b + near[i]];
            const double p = proj[b + near[i]];
            const int64_t g = q.g[r];
            const int64_t h = q.h[r];
            const int64_t on_left = -int64_t(threshold >= p);
            left_g += on_left & g;
            left_h += on_left & h;
            const int32_t lo = places[i];
            zeros[lo] += g;
            zeros[k + 1 + lo] += h;
            const int64_t last = start[r + 1];
            int64_t v = value_start[r];
            for (int64_t e = start[r]; e < last; ++e) {
                const ZeroOrder::Entry& t = of_bin[slot_bin(slot[e])];
                const double x = listed_value(value, slot[e], v);
                const int64_t side = int64_t(left_when_held(threshold, p, t.coef, x, t.centre)) -
                                     int64_t(t.rank >= lo);
                listed[2 * t.term] += side * g;
                listed[2 * t.term + 1] += side * h;
            }
        }
    }
    left[0] += left_g;
    left[1] += left_h;
}

// Positions scanned for the sample's rows before they are summed: enough that in a sample of
// one row in 32 the kernels still request most rows ahead of reading them (a sampled row is
// seldom near the one before, so each read not requested waits on memory).
constexpr int64_t kSampleRun = 16384;

// Room for the sampled rows of one run of positions per chunk, made on the calling thread: a
// buffer a pool task allocates would stay resident in its worker's malloc arena after it is
// freed. Left uninitialised: every entry is written before it is read, and clearing the
// room (three quarters of a megabyte on four threads) was the calling thread's alone.
class SampleRuns {
public:
    SampleRuns(const Chunks& chunks, CreditSample sample)
        : room_(sample.shift == 0 ? 0
                                  : std::min((chunks.n + chunks.count - 1) / chunks.count,
                                             kSampleRun)),
          rows_(new int32_t[std::size_t(room_) * chunks.count]),
          proj_(new double[std::size_t(room_) * chunks.count]) {}

    int32_t* rows(int32_t c) { return rows_.get() + std::size_t(room_) * c; }
    double* proj(int32_t c) { return proj_.get() + std::size_t(room_) * c; }

private:
    int64_t room_;  // no chunk is longer than this, or a run when it is
    std::unique_ptr<int32_t[]> rows_;
    std::unique_ptr<double[]> proj_;
};

// Calls add(rows, proj, m) on the rows of the sample among positions [begin, end), with their
// projections: all at once when every row is in it, else copied out a run of positions at a
// time into taken_rows and taken_proj (room for min(end - begin, kSampleRun)).
template <class Add>
void for_sampled(const int32_t* rows, const double* proj, int64_t begin, int64_t end,
                 const uint8_t* keys, CreditSample sample, int32_t* taken_rows,
                 double* taken_proj, Add&& add) {
    if (sample.shift == 0) {
        add(rows + begin, proj + begin, end - begin);
        return;
    }
    const uint32_t mask = (1u << sample.shift) - 1;
    for (int64_t run = begin; run < end; run += kSampleRun) {
        const int64_t run_end = std::min(end, run + kSampleRun);
        int64_t m = 0;
        for (int64_t i = run; i < run_end; ++i) {
            const int32_t r = rows[i];
            taken_rows[m] = r;
            taken_proj[m] = proj[i];
            m += ((keys[r] ^ sample.key) & mask) == 0 ? 1 : 0;
        }
        if (m > 0) add(taken_rows, taken_proj, m);
    }
}

// moved_sums from the rows of X.
void moved_sums_dense(const double* X, int32_t d, const int32_t* rows, int32_t n,
                      const double* proj, double threshold, const QuantisedStats& q,
                      const HeldTerms& terms, const uint8_t* keys, CreditSample sample,
                      std::vector<int64_t>& moved, ThreadPool& pool) {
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
    const Chunks chunks(n, kSefrGrain, pass_tasks(pool));
    // Per chunk: the k moved g sums, then the k moved h sums. A task sums into its own
    // vector, since the kernels add to their sums at every row and the chunks' parts would
    // share cache lines between threads.
    std::vector<int64_t> parts(2 * std::size_t(k) * chunks.count, 0);
    SampleRuns runs(chunks, sample);
    pool.run(chunks.count, [&](int32_t c) {
        std::vector<int64_t> own(2 * std::size_t(k), 0);
        int64_t* g = own.data();
        for_sampled(rows, proj, chunks.begin(c), chunks.end(c), keys, sample, runs.rows(c),
                    runs.proj(c),
                    [&](const int32_t* run_rows, const double* run_proj, int64_t m) {
                        (dense ? add_moved_dense : add_moved_sparse)(
                            X, d, run_rows, 0, m, run_proj, threshold, q, k, terms.used.data(),
                            coef.data(), centre.data(), g, g + k);
                    });
        std::copy(own.begin(), own.end(), parts.begin() + 2 * std::size_t(k) * c);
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

// The largest |coef (x - centre)| a held term takes at a listed value or at a zero, as the
// test computes it (rounding keeps its order, so a bin's extremes bound its values'); infinite
// when it is not a number.
double held_reach(const SparseRows& sparse, const ZeroOrder& order, int32_t k) {
    double reach = 0.0;
    const auto widen = [&](double shift) {
        const double size = std::fabs(shift);
        reach = std::isnan(size) ? std::numeric_limits<double>::infinity()
                                 : std::max(reach, size);
    };
    for (int32_t s = 0; s < k; ++s) widen(order.zero[s]);
    for (std::size_t b = 0; b < sparse.bin_feature.size(); ++b) {
        const ZeroOrder::Entry& t = order.of_bin[b];
        if (t.term == k || !(sparse.bin_lo[b] <= sparse.bin_hi[b])) continue;
        widen(t.coef * (sparse.bin_lo[b] - t.centre));
        widen(t.coef * (sparse.bin_hi[b] - t.centre));
    }
    return reach;
}

}  // namespace

void moved_sums(const double* X, int32_t d, const int32_t* rows, int32_t n,
                const double* proj, double threshold, const QuantisedStats& q,
                const HeldTerms& terms, const uint8_t* keys, CreditSample sample,
                std::vector<int64_t>& moved, ThreadPool& pool) {
    moved_sums_dense(X, d, rows, n, proj, threshold, q, terms, keys, sample, moved, pool);
}

void moved_sums(const SparseRows& sparse, int32_t d, const int32_t* rows, int32_t n,
                const double* proj, double threshold, const QuantisedStats& q,
                const HeldTerms& terms, const uint8_t* keys, CreditSample sample,
                std::vector<int64_t>& moved, ThreadPool& pool) {
    const int32_t k = static_cast<int32_t>(terms.used.size());
    const ZeroOrder order = zero_order(terms, sparse, d);
    const double reach = held_reach(sparse, order, k);
    // Per chunk: the place sums (k + 1 for g, then for h), the listed corrections (g and h
    // per term, and the dropped pair) and the left sums (g, h).
    const std::size_t width = 4 * std::size_t(k + 1) + 2;
    const Chunks chunks(n, kSefrGrain, pool.size());
    std::vector<int64_t> parts(width * chunks.count, 0);
    SampleRuns runs(chunks, sample);
    pool.run(chunks.count, [&](int32_t c) {
        // In the task's own vector, as the dense sums are.
        std::vector<int64_t> own(width, 0);
        int64_t* zeros = own.data();
        int64_t* listed = zeros + 2 * (k + 1);
        for_sampled(rows, proj, chunks.begin(c), chunks.end(c), keys, sample, runs.rows(c),
                    runs.proj(c),
                    [&](const int32_t* run_rows, const double* run_proj, int64_t m) {
                        add_moved_listed(sparse, run_rows, 0, m, run_proj, threshold, reach,
                                         q, terms, order, zeros, listed, listed + 2 * (k + 1));
                    });
        std::copy(own.begin(), own.end(), parts.begin() + width * c);
    });
    std::vector<int64_t> sums(width, 0);
    for (int32_t c = 0; c < chunks.count; ++c) {
        for (std::size_t e = 0; e < width; ++e) sums[e] += parts[width * c + e];
    }
    const int64_t* zeros = sums.data();
    const int64_t* listed = zeros + 2 * (k + 1);
    const int64_t* left = listed + 2 * (k + 1);
    // The sums the term at each place holds left at a zero: the rows placed up to it.
    std::vector<int64_t> held(2 * std::size_t(k), 0);
    int64_t g = 0;
    int64_t h = 0;
    for (int32_t s = 0; s < k; ++s) {
        g += zeros[s];
        h += zeros[k + 1 + s];
        held[order.term[s]] = g;
        held[k + order.term[s]] = h;
    }
    moved.assign(2 * std::size_t(k), 0);
    for (int32_t u = 0; u < k; ++u) {
        moved[2 * u] = held[u] + listed[2 * u] - left[0];
        moved[2 * u + 1] = held[k + u] + listed[2 * u + 1] - left[1];
    }
}

namespace {

constexpr __int128 kHeldLimit = __int128(1) << 62;

}  // namespace

void credit_held_terms(double gain, const BinSums& totals, const BinSums& left,
                       const std::vector<int64_t>& moved, CreditSample sample,
                       const QuantisedStats& q, double reg_lambda, const HeldTerms& terms,
                       std::vector<double>& feature_gains) {
    // As the projection's scan scores its cuts.
    const double g_total = q.g_value(totals.g());
    const double p = (reg_lambda + 1e-12) + q.h_value(totals.h);
    const double kept = split_gain(q.g_value(left.g()), q.h_value(left.h), g_total, reg_lambda, p);
    const __int128 scale = __int128(1) << sample.shift;
    std::vector<double> loss(terms.used.size());
    for (std::size_t u = 0; u < loss.size(); ++u) {
        // A sample's sums scaled up estimate the node's: the held left h kept within the
        // node's (where the gain's denominators stay positive), and g within what 64 bits
        // hold (the node's own sums are far inside).
        const int64_t g = static_cast<int64_t>(std::clamp<__int128>(
            __int128(left.g()) + __int128(moved[2 * u]) * scale, -kHeldLimit,
            kHeldLimit));
        const int64_t h = static_cast<int64_t>(std::clamp<__int128>(
            __int128(left.h) + __int128(moved[2 * u + 1]) * scale, 0, totals.h));
        const double held = split_gain(q.g_value(g), q.h_value(h), g_total, reg_lambda, p);
        loss[u] = std::isfinite(held) ? lost_gain(kept, held) : 0.0;
    }
    share_by_loss(gain, terms.used, loss, feature_gains);
}

}  // namespace vantrel
