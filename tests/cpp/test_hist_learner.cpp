// The histogram learner: integer histograms, its threshold scans against brute force, and the
// trees it grows for any thread count and any order of the rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "core/learner/hist/bin_scan.h"
#include "core/learner/hist/hist_axis.h"
#include "core/learner/hist/hist_sefr.h"
#include "core/learner/hist/hist_split_finder.h"
#include "core/learner/hist/histogram.h"
#include "core/learner/hist/sparse_rows.h"
#include "core/kernels/row_dot.h"
#include "core/learner/split_search.h"
#include "core/learner/local_nodes.h"
#include "core/learner/tree_grower.h"
#include "node_fixtures.h"
#include "tree_outputs.h"

namespace vantrel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A random problem: features on a grid (ties), some missing values, gradients of both signs.
struct Problem {
    int32_t n;
    int32_t d;
    std::vector<double> X;
    std::vector<double> g;
    std::vector<double> h;
    std::vector<double> w;

    Problem(int32_t rows, int32_t features, uint32_t seed) : n(rows), d(features) {
        std::mt19937 gen(seed);
        std::normal_distribution<double> normal;
        std::uniform_real_distribution<double> unit;
        X.resize(std::size_t(n) * d);
        for (double& x : X) x = unit(gen) < 0.01 ? kNaN : std::round(normal(gen) * 20) / 8;
        for (int32_t r = 0; r < n; ++r) {
            const double* x = &X[std::size_t(r) * d];
            const double signal = (std::isnan(x[0]) ? 0 : x[0]) - 0.5 * (std::isnan(x[1]) ? 0 : x[1]);
            g.push_back(signal + normal(gen));
            const double p = 1.0 / (1.0 + std::exp(-signal));
            h.push_back(std::max(p * (1 - p), 1e-10));
            w.push_back(0.5 + unit(gen));
        }
    }
    NewtonStats stats() const { return NewtonStats{g.data(), h.data(), w.data(), false}; }
};

QuantisedStats quantised(const Problem& p, const std::vector<int32_t>& rows) {
    QuantisedStats q;
    q.g.resize(p.n);
    q.h.resize(p.n);
    quantise(p.g.data(), p.h.data(), p.w.data(), rows.data(), int32_t(rows.size()), q,
             one_thread());
    return q;
}

bool same(const BinSums& a, const BinSums& b) {
    return a.g_pos == b.g_pos && a.g_neg == b.g_neg && a.h == b.h && a.count == b.count;
}

TEST(Histogram, AnyThreadCountGivesTheSumsOfOneAndAChildIsItsParentMinusItsSibling) {
    const Problem p(200000, 5, 1);
    const std::vector<int32_t> rows = first_rows(p.n);
    const QuantisedStats q = quantised(p, rows);
    const BinnedMatrix bins(p.X.data(), p.n, p.d, 255, 0, one_thread());
    const int32_t size = bins.total_bins();
    std::vector<BinSums> one(size), scratch;
    build_histogram(bins, q, rows.data(), p.n, one.data(), scratch, one_thread());
    // Histograms and scratch hold sums left over from other nodes: each is cleared as built.
    const BinSums stale{7, -7, 7, 7};
    for (const int32_t threads : {2, 3, 8}) {
        ThreadPool pool(threads);
        std::vector<BinSums> many(size, stale);
        scratch.assign(scratch.size(), stale);
        build_histogram(bins, q, rows.data(), p.n, many.data(), scratch, pool);
        for (int32_t i = 0; i < size; ++i) ASSERT_TRUE(same(one[i], many[i])) << threads << " " << i;
    }
    // Every feature's bins, its missing bin included, hold all rows.
    const BinSums total = sum_rows(q, rows.data(), p.n, one_thread());
    for (int32_t j = 0; j < p.d; ++j) {
        BinSums s;
        for (int32_t b = bins.offset(j); b < bins.offset(j + 1); ++b) s.add(one[b]);
        EXPECT_TRUE(same(s, total));
    }
    // A child built with its parent given leaves the parent its sibling's sums, whether the
    // threads take chunks of its rows (a third of them) or share its features (20,000 rows).
    for (const int32_t split : {p.n / 3, 20000}) {
        const std::vector<int32_t> half(rows.begin(), rows.begin() + split);
        const std::vector<int32_t> rest(rows.begin() + split, rows.end());
        std::vector<BinSums> left(size), right(size);
        build_histogram(bins, q, half.data(), split, left.data(), scratch, one_thread());
        build_histogram(bins, q, rest.data(), p.n - split, right.data(), scratch, one_thread());
        for (const int32_t threads : {1, 2, 3, 8}) {
            ThreadPool pool(threads);
            std::vector<BinSums> parent = one;
            std::vector<BinSums> child(size, stale);
            build_histogram(bins, q, half.data(), split, child.data(), scratch, pool,
                            parent.data());
            std::vector<BinSums> subtracted = one;
            subtract_histogram(subtracted.data(), left.data(), size, pool);
            for (int32_t i = 0; i < size; ++i) {
                ASSERT_TRUE(same(child[i], left[i])) << split << " " << threads << " " << i;
                ASSERT_TRUE(same(parent[i], right[i])) << split << " " << threads << " " << i;
                ASSERT_TRUE(same(subtracted[i], right[i])) << split << " " << threads << " " << i;
            }
        }
    }
}

TEST(Histogram, RowsInRunsOrScatteredGiveTheSumsOfEachRowAddedToItsBins) {
    // Runs of consecutive rows are read without their indices: runs that start inside a block,
    // runs broken by one missing row, rows in another order, scattered rows.
    const Problem p(9000, 7, 3);
    std::vector<int32_t> all = first_rows(p.n);
    const QuantisedStats q = quantised(p, all);
    const BinnedMatrix bins(p.X.data(), p.n, p.d, 255, 0, one_thread());
    std::vector<int32_t> from_mid(all.begin() + 517, all.end());
    std::vector<int32_t> gap = all;
    gap.erase(gap.begin() + 1500);
    std::vector<int32_t> reversed(all.rbegin(), all.rend());
    std::vector<int32_t> scattered;
    for (int32_t r = 0; r < p.n; r += 1 + r % 3) scattered.push_back(r);
    ThreadPool pool(3);
    for (std::vector<int32_t>* rows : {&all, &from_mid, &gap, &reversed, &scattered}) {
        std::vector<BinSums> expected(bins.total_bins());
        for (const int32_t r : *rows) {
            for (int32_t j = 0; j < p.d; ++j) {
                expected[bins.offset(j) + bins.code(r, j)].add(row_sums(q, r));
            }
        }
        for (ThreadPool* threads : {&one_thread(), &pool}) {
            std::vector<BinSums> hist(bins.total_bins()), scratch;
            build_histogram(bins, q, rows->data(), int32_t(rows->size()), hist.data(), scratch,
                            *threads);
            for (int32_t i = 0; i < bins.total_bins(); ++i) {
                ASSERT_TRUE(same(hist[i], expected[i])) << i;
            }
        }
    }
}

// The exact learner's scan over the rows with key as given, on the quantised statistics:
// the reference for the histogram scans (which only see cuts between bins).
SplitCandidate brute_scan(const std::vector<double>& key, const std::vector<int32_t>& rows,
                          const QuantisedStats& q, double reg_lambda, int32_t msl) {
    std::vector<int32_t> order(rows.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        return key[a] < key[b] || (!std::isnan(key[a]) && std::isnan(key[b]));
    });
    const BinSums total = sum_rows(q, rows.data(), int32_t(rows.size()), one_thread());
    const double G = q.g_value(total.g());
    const double P = (reg_lambda + 1e-12) + q.h_value(total.h);
    BinSums left;
    SplitCandidate best;
    for (std::size_t k = 0; k + 1 < order.size(); ++k) {
        left.add(row_sums(q, rows[order[k]]));
        if (!(key[order[k]] < key[order[k + 1]])) continue;
        if (left.count < msl || total.count - left.count < msl) continue;
        const double gain = split_gain(q.g_value(left.g()), q.h_value(left.h), G, reg_lambda, P);
        if (best.gain < gain) {
            best.gain = gain;
            best.threshold = (key[order[k]] + key[order[k + 1]]) * 0.5;
        }
    }
    return best;
}

TEST(HistScans, AxisSearchOnFewDistinctValuesFindsTheExactScansBestCut) {
    // At most 255 distinct values per feature: every cut between values is a cut between bins.
    const Problem p(3000, 4, 2);
    const std::vector<int32_t> rows = first_rows(p.n);
    const QuantisedStats q = quantised(p, rows);
    const BinnedMatrix bins(p.X.data(), p.n, p.d, 255, 0, one_thread());
    std::vector<BinSums> hist(bins.total_bins()), scratch;
    build_histogram(bins, q, rows.data(), p.n, hist.data(), scratch, one_thread());
    const BinSums total = sum_rows(q, rows.data(), p.n, one_thread());
    for (int32_t f = 0; f < p.d; ++f) {
        BinSums left;
        const SplitCandidate found =
            hist_axis_search(bins, hist.data(), total, q, &f, 1, 1.0, 20, left);
        // What the stored one-hot hyperplane computes: a missing value anywhere in the row
        // makes it not a number.
        std::vector<double> key(p.n);
        for (int32_t r = 0; r < p.n; ++r) {
            key[r] = p.X[std::size_t(r) * p.d + f];
            for (int32_t j = 0; j < p.d; ++j) {
                if (std::isnan(p.X[std::size_t(r) * p.d + j])) key[r] = kNaN;
            }
        }
        const SplitCandidate ref = brute_scan(key, rows, q, 1.0, 20);
        EXPECT_EQ(found.feature, f);
        EXPECT_EQ(found.gain, ref.gain);
        // Both thresholds lie between the same two neighbouring values, and the left sums are
        // those of the rows the one-hot hyperplane sends left.
        BinSums below;
        for (int32_t r = 0; r < p.n; ++r) {
            if (std::isnan(key[r])) continue;
            EXPECT_EQ(key[r] <= found.threshold, key[r] <= ref.threshold) << key[r];
            if (key[r] <= found.threshold) below.add(row_sums(q, r));
        }
        EXPECT_TRUE(same(left, below));
    }
}

TEST(HistScans, BestBinCutIsTheEarliestBestOfEveryPrefixWhateverTheBinCount) {
    // Scored a cut at a time by cut_gain, as the scan's definition reads; the scan scores
    // its cuts in blocks, so counts around a block's size and many times it, with empty
    // bins, repeated bins (equal gains, of which the earliest wins) and msl shutting ends.
    std::mt19937_64 gen(5);
    QuantisedStats q;
    q.g_scale = 3.0e6;
    q.h_scale = 7.0e5;
    for (const int32_t count : {1, 2, 255, 256, 257, 600, 2048}) {
        std::vector<BinSums> bins(count);
        for (int32_t b = 0; b < count; ++b) {
            if (gen() % 5 == 0) continue;
            const int64_t rows = 1 + int64_t(gen() % 40);
            const int64_t g = int64_t(gen() % 2000001) - 1000000;
            bins[b] = BinSums{g > 0 ? g : 0, g > 0 ? 0 : g, rows * int64_t(1 + gen() % 9000), rows};
            if (b > 0 && gen() % 7 == 0) bins[b] = bins[b - 1];
        }
        BinSums total;
        for (const BinSums& b : bins) total.add(b);
        total.add(BinSums{5, 0, 40, 3});  // rows in no bin go right
        for (const int32_t msl : {1, 30, 400}) {
            BinCut ref;
            BinSums left;
            int32_t last = count - 1;
            while (last >= 0 && bins[last].count == 0) --last;
            for (int32_t k = 0; k < last; ++k) {
                if (bins[k].count == 0) continue;
                left.add(bins[k]);
                const double gain = cut_gain(left, total, q, 2.0, msl);
                if (ref.gain < gain) ref = BinCut{gain, k, left};
            }
            const BinCut got = best_bin_cut(bins.data(), count, total, q, 2.0, msl);
            EXPECT_EQ(got.bin, ref.bin) << count << " " << msl;
            EXPECT_EQ(std::memcmp(&got.gain, &ref.gain, sizeof(double)), 0) << count << " " << msl;
            EXPECT_TRUE(same(got.left, ref.left)) << count << " " << msl;
        }
    }
}

TEST(HistScans, ProjectionThresholdSendsLeftExactlyTheRowsOfItsCut) {
    const Problem p(20000, 3, 4);
    const std::vector<int32_t> rows = first_rows(p.n);
    const QuantisedStats q = quantised(p, rows);
    std::vector<double> proj(p.n);
    const double coef[3] = {0.7, -0.3, 0.1};
    for (int32_t r = 0; r < p.n; ++r) {
        proj[r] = 0.0;
        for (int32_t j = 0; j < 3; ++j) proj[r] = std::fma(p.X[std::size_t(r) * 3 + j], coef[j], proj[r]);
    }
    proj[5] = -std::numeric_limits<double>::infinity();
    const BinSums total = sum_rows(q, rows.data(), p.n, one_thread());
    ProjectionScratch scratch;
    BinSums found_left;
    const SplitCandidate found =
        projection_threshold(proj.data(), rows.data(), p.n,
                             projection_range(proj.data(), p.n, one_thread()), total, q, 0.5, 10,
                             scratch, one_thread(), found_left);
    ASSERT_FALSE(std::isnan(found.threshold));
    // The gain is that of the partition the threshold makes, as the exact scan computes it.
    BinSums left;
    for (int32_t r = 0; r < p.n; ++r) {
        if (found.threshold >= proj[r]) left.add(row_sums(q, r));
    }
    EXPECT_TRUE(same(found_left, left));
    // The rows in ascending order of projection, in chunks on several threads: most bins are
    // empty in all chunks but one, and the same cut is found.
    std::vector<int32_t> by_key = reference_order(proj);
    std::vector<double> sorted_proj(p.n);
    for (int32_t i = 0; i < p.n; ++i) sorted_proj[i] = proj[by_key[i]];
    for (const int32_t threads : {2, 3, 8}) {
        ThreadPool pool(threads);
        BinSums many_left;
        const SplitCandidate many =
            projection_threshold(sorted_proj.data(), by_key.data(), p.n,
                                 projection_range(sorted_proj.data(), p.n, pool), total, q, 0.5,
                                 10, scratch, pool, many_left);
        EXPECT_EQ(std::memcmp(&many.threshold, &found.threshold, sizeof(double)), 0) << threads;
        EXPECT_EQ(many.gain, found.gain);
        EXPECT_TRUE(same(many_left, found_left));
    }
    const double P = (0.5 + 1e-12) + q.h_value(total.h);
    EXPECT_EQ(found.gain, split_gain(q.g_value(left.g()), q.h_value(left.h),
                                     q.g_value(total.g()), 0.5, P));
    // And no worse than the exact scan's best by more than the bins' resolution.
    const SplitCandidate ref = brute_scan(proj, rows, q, 0.5, 10);
    EXPECT_LE(found.gain, ref.gain);
    EXPECT_GT(found.gain, 0.97 * ref.gain);

    // Projections all equal, or all not a number, have no threshold.
    const std::vector<double> flat(p.n, 2.0);
    EXPECT_TRUE(std::isnan(projection_threshold(flat.data(), rows.data(), p.n,
                                                projection_range(flat.data(), p.n, one_thread()),
                                                total, q, 0.5, 10, scratch, one_thread(),
                                                found_left)
                               .threshold));
    const std::vector<double> nans(p.n, kNaN);
    EXPECT_TRUE(std::isnan(projection_threshold(nans.data(), rows.data(), p.n,
                                                projection_range(nans.data(), p.n, one_thread()),
                                                total, q, 0.5, 10, scratch, one_thread(),
                                                found_left)
                               .threshold));
}

TEST(HistScans, ProjectionBinsHoldTheRowsBetweenTheirEndsAndKeepTheFirstOfEqualEnds) {
    const Problem p(20011, 2, 9);
    std::vector<int32_t> rows = first_rows(p.n);
    std::shuffle(rows.begin(), rows.end(), std::mt19937(3));
    const QuantisedStats q = quantised(p, first_rows(p.n));
    // Ties on a coarse grid, zeros of both signs at one end (the smallest value, then mirrored
    // the largest), an infinity in the other end bin and values that are not a number in none.
    std::vector<double> base(p.n);
    for (int32_t i = 0; i < p.n; ++i) base[i] = double((i * 37) % 301) / 7.0;
    base[10] = kNaN;
    base[11] = std::numeric_limits<double>::infinity();
    base[4001] = kNaN;
    for (const auto& [mirror, first_zero] : {std::pair{1.0, -0.0}, std::pair{1.0, 0.0},
                                             std::pair{-1.0, -0.0}, std::pair{-1.0, 0.0}}) {
        std::vector<double> proj(p.n);
        for (int32_t i = 0; i < p.n; ++i) proj[i] = mirror * base[i];
        for (int32_t i = 0; i < p.n; i += 301) proj[i] = i == 0 ? first_zero : -first_zero;
        for (const auto& [threads, count] : {std::pair{1, kProjectionBins},
                                             std::pair{3, kLargeNodeProjectionBins}}) {
            ThreadPool pool(threads);
            ProjectionScratch scratch;
            std::vector<ProjectionBin> bins(kProjectionBins);
            bin_projections(proj.data(), rows.data(), p.n, projection_range(proj.data(), p.n, pool),
                            count, q, bins.data(), scratch, pool);
            const ProjectionBin* last = nullptr;
            int64_t counted = 0;
            for (const ProjectionBin& bin : bins) {
                if (bin.sums.count == 0) {
                    EXPECT_TRUE(same(bin.sums, BinSums{}));
                    continue;
                }
                BinSums inside;
                const double* first_lo = nullptr;
                const double* first_hi = nullptr;
                for (int32_t i = 0; i < p.n; ++i) {
                    if (!(proj[i] >= bin.range.lo && proj[i] <= bin.range.hi)) continue;
                    inside.add(row_sums(q, rows[i]));
                    if (first_lo == nullptr && proj[i] == bin.range.lo) first_lo = &proj[i];
                    if (first_hi == nullptr && proj[i] == bin.range.hi) first_hi = &proj[i];
                }
                EXPECT_TRUE(same(bin.sums, inside)) << threads;
                counted += bin.sums.count;
                if (last != nullptr) {
                    EXPECT_LT(last->range.hi, bin.range.lo);
                }
                last = &bin;
                ASSERT_NE(first_lo, nullptr);
                ASSERT_NE(first_hi, nullptr);
                EXPECT_EQ(std::memcmp(first_lo, &bin.range.lo, sizeof(double)), 0) << threads;
                EXPECT_EQ(std::memcmp(first_hi, &bin.range.hi, sizeof(double)), 0) << threads;
            }
            EXPECT_EQ(counted, p.n - 2);
        }
    }
}

TEST(HistSefr, CoefficientsPointFromClassZeroToClassOneAndIgnoreFeaturesWithoutRange) {
    // Feature 0 separates the signs, feature 1 is noise, feature 2 constant.
    std::vector<double> X;
    std::vector<double> g;
    for (int32_t r = 0; r < 400; ++r) {
        const double x0 = r % 20;
        X.insert(X.end(), {x0, double((r * 7) % 13), 3.0});
        g.push_back(x0 >= 10 ? 1.0 : -1.0);
    }
    const std::vector<double> w(400, 1.0);
    const std::vector<int32_t> rows = first_rows(400);
    QuantisedStats q;
    q.g.resize(400);
    q.h.resize(400);
    quantise(g.data(), nullptr, w.data(), rows.data(), 400, q, one_thread());
    const BinnedMatrix bins(X.data(), 400, 3, 255, 0, one_thread());
    std::vector<BinSums> hist(bins.total_bins()), scratch;
    build_histogram(bins, q, rows.data(), 400, hist.data(), scratch, one_thread());
    NodeRanges ranges;
    node_ranges(bins, hist.data(), ranges);
    EXPECT_EQ(ranges.lo[0], 0.0);
    EXPECT_EQ(ranges.hi[0], 19.0);
    EXPECT_EQ(ranges.lo[2], ranges.hi[2]);
    double coef[3];
    hist_sefr_coefficients(bins, hist.data(), ranges, coef);
    EXPECT_GT(coef[0], 0.0);
    EXPECT_LT(std::fabs(coef[1]), coef[0] / 5);
    EXPECT_EQ(coef[2], 0.0);
}

// A tree of the in-process grower.
Tree grown(LocalNodes& nodes, TreeGrower& grower, const NewtonStats& stats,
           const std::vector<int32_t>& rows, Mt19937& rng, std::vector<double>* gains = nullptr) {
    nodes.start_tree(stats, rows);
    return grower.grow(nodes, rng, {}, gains);
}

struct Grown {
    Tree tree;
    std::vector<double> gains;
};

Grown grow_hist(const Problem& p, const std::vector<int32_t>& rows, SplitMode mode,
                ThreadPool& pool) {
    const SplitRules rules{4, 2, 5, 1.0, mode, 20.0};
    HistSplitFinder finder(p.X.data(), p.n, p.d, 64, 7, rules, pool);
    LocalNodes nodes(finder, rules, pool);
    TreeGrower grower(p.d, rules);
    Mt19937 rng(11);
    Grown out;
    out.gains.assign(p.d, 0.0);
    // Two trees: the second reuses the finder's histogram pool.
    grown(nodes, grower, p.stats(), rows, rng, &out.gains);
    out.tree = grown(nodes, grower, p.stats(), rows, rng, &out.gains);
    return out;
}

void expect_same_tree(const Tree& a, const Tree& b) {
    ASSERT_EQ(a.nodes.size(), b.nodes.size());
    for (std::size_t i = 0; i < a.nodes.size(); ++i) {
        const TreeNode& x = a.nodes[i];
        const TreeNode& y = b.nodes[i];
        EXPECT_EQ(x.is_leaf, y.is_leaf);
        EXPECT_EQ(std::memcmp(&x.value, &y.value, sizeof x.value), 0) << i;
        EXPECT_EQ(std::memcmp(&x.bias, &y.bias, sizeof x.bias), 0) << i;
        EXPECT_EQ(x.coef, y.coef);
        EXPECT_EQ(x.left, y.left);
        EXPECT_EQ(x.right, y.right);
    }
}

class HistModes : public ::testing::TestWithParam<SplitMode> {};

TEST_P(HistModes, TreesAreTheSameForAnyThreadCountAndAnyOrderOfTheRows) {
    // Large enough that the root's histogram is built in several chunks of rows; and small
    // enough that the nodes below the root take their thresholds from sorted projections.
    for (const int32_t n : {120000, 1500}) {
        const Problem p(n, 6, 5);
        std::vector<int32_t> rows = first_rows(p.n);
        const Grown one = grow_hist(p, rows, GetParam(), one_thread());
        EXPECT_GT(one.tree.nodes.size(), 7u);
        for (const int32_t threads : {2, 3, 8}) {
            ThreadPool pool(threads);
            const Grown many = grow_hist(p, rows, GetParam(), pool);
            expect_same_tree(one.tree, many.tree);
            EXPECT_EQ(one.gains, many.gains);
        }
        // The rows handed over in blocks, the blocks in another order.
        std::vector<int32_t> blocks;
        const int32_t size = n / 6;
        for (const int32_t b : {3, 0, 5, 1, 4, 2}) {
            for (int32_t r = b * size; r < (b + 1) * size; ++r) blocks.push_back(r);
        }
        ThreadPool pool(3);
        const Grown reordered = grow_hist(p, blocks, GetParam(), pool);
        expect_same_tree(one.tree, reordered.tree);
        EXPECT_EQ(one.gains, reordered.gains);
    }
}

INSTANTIATE_TEST_SUITE_P(HistLearner, HistModes,
                         ::testing::Values(SplitMode::sefr_only, SplitMode::axis_fallback,
                                           SplitMode::hybrid_sampled, SplitMode::hybrid));

TEST(HistLearner, ThePartitionIsWhatTheStoredTreePredicts) {
    // Every leaf value is the Newton step of the rows that prediction sends to it.
    const Problem p(20000, 5, 6);
    const std::vector<int32_t> rows = first_rows(p.n);
    const SplitRules rules{3, 2, 5, 0.0, SplitMode::hybrid, 20.0};
    HistSplitFinder finder(p.X.data(), p.n, p.d, 255, 0, rules, one_thread());
    LocalNodes nodes(finder, rules, one_thread());
    TreeGrower grower(p.d, rules);
    Mt19937 rng(0);
    const Tree tree = grown(nodes, grower, p.stats(), rows, rng);
    const std::vector<double> out = tree_outputs(tree, p.X.data(), p.n, p.d);
    const QuantisedStats q = quantised(p, rows);
    for (const TreeNode& leaf : tree.nodes) {
        if (!leaf.is_leaf) continue;
        BinSums s;
        for (int32_t r = 0; r < p.n; ++r) {
            if (out[r] == leaf.value) s.add(row_sums(q, r));
        }
        const double value = q.g_value(s.g()) / ((q.h_value(s.h) + 0.0) + 1e-10);
        EXPECT_EQ(leaf.value, std::min(std::max(value, -20.0), 20.0));
    }
}

TEST(HistLearner, LeafValuesOfThePartitionAreThePredictionsUnlessABiasWasClamped) {
    // Missing and infinite values; a problem of mostly zeros (of both signs), whose
    // projections skip them; one shifted so that thresholds pass 1e6: its stored biases are
    // clamped, so prediction routes some rows elsewhere than the partition. Projected from the
    // codes, wide bins leave many rows near a threshold to their values, and huge or tiny
    // magnitudes press on the bound's rounding margins.
    struct Case {
        double shift;
        bool sparse;
        bool routed;
        int32_t max_bins;
        double scale;
    };
    for (const Case c : {Case{0.0, false, true, 255, 1.0}, Case{0.0, true, true, 255, 1.0},
                         Case{1e9, false, false, 255, 1.0}, Case{0.0, false, true, 4, 1.0},
                         Case{0.0, false, true, 16, 1e-300}, Case{0.0, false, true, 16, 1e4}}) {
        Problem p(20000, 5, 8);
        for (std::size_t i = 0; i < p.X.size(); ++i) {
            p.X[i] = p.X[i] * c.scale + c.shift;
            if (c.sparse && i % 7 != 0) p.X[i] = i % 3 ? 0.0 : -0.0;
        }
        p.X[3 * p.d + 1] = std::numeric_limits<double>::infinity();
        p.X[7 * p.d + 2] = -std::numeric_limits<double>::infinity();
        for (const SplitMode mode : {SplitMode::sefr_only, SplitMode::hybrid}) {
            const std::vector<int32_t> rows = first_rows(p.n);
            const SplitRules rules{3, 2, 5, 0.0, mode, 20.0};
            HistSplitFinder finder(p.X.data(), p.n, p.d, c.max_bins, 0, rules, one_thread());
            // Three threads: the rows are added in chunks that start inside leaves.
            ThreadPool pool(3);
            LocalNodes nodes(finder, rules, pool);
            TreeGrower grower(p.d, rules);
            Mt19937 rng(0);
            const Tree tree = grown(nodes, grower, p.stats(), rows, rng);
            ASSERT_GE(tree.nodes.size(), 7u) << c.max_bins << " " << c.scale;
            // Scores of a second column (stride 2) from 1.0 plus half of each row's leaf value.
            std::vector<double> scores(2 * std::size_t(p.n), 1.0);
            ASSERT_EQ(nodes.add_leaf_values(0.5, scores.data() + 1, 2), c.routed) << c.shift;
            if (!c.routed) {
                ASSERT_EQ(scores, std::vector<double>(scores.size(), 1.0));
                continue;
            }
            const std::vector<double> out = tree_outputs(tree, p.X.data(), p.n, p.d);
            for (int32_t r = 0; r < p.n; ++r) {
                ASSERT_EQ(scores[2 * r], 1.0);
                ASSERT_EQ(scores[2 * r + 1], std::fma(0.5, out[r], 1.0)) << r;
            }
        }
    }
}

TEST(SparseRows, KeptOnlyForMostlyZerosAndGiveTheDenseProjectionsRangesAndHistograms) {
    // Enough rows for histograms in several chunks; zeros of both signs, values that are not
    // finite (which make the row's other codes missing) and values in the zero's bin.
    const int32_t n = 70000;
    const int32_t d = 9;
    std::mt19937 gen(4);
    std::uniform_real_distribution<double> unit;
    std::vector<double> X(std::size_t(n) * d);
    const double specials[] = {kNaN, std::numeric_limits<double>::infinity(), -0.0, 1e300, 1e-9};
    for (std::size_t i = 0; i < X.size(); ++i) {
        const double u = unit(gen);
        X[i] = u < 0.85    ? (i % 2 ? 0.0 : -0.0)
               : u < 0.999 ? std::round((u - 0.9) * 500)
                           : specials[i % 5];
    }
    std::vector<int32_t> rows;
    for (int32_t r = n - 1; r >= 0; r -= 2) rows.push_back(r);
    const int32_t m = static_cast<int32_t>(rows.size());
    const double coef[d] = {0.5, -3.0, 0.0, 1e4, -1e-4, 2.0, 0.0, -0.25, 7.0};
    std::vector<double> dense(m);
    project_rows(X.data(), d, rows.data(), m, coef, dense.data());
    std::vector<double> g(n), h(n), w(n, 1.0);
    for (int32_t r = 0; r < n; ++r) {
        g[r] = unit(gen) - 0.5;
        h[r] = unit(gen);
    }
    QuantisedStats q;
    q.g.resize(n);
    q.h.resize(n);
    quantise(g.data(), h.data(), w.data(), rows.data(), m, q, one_thread());
    const BinnedMatrix bins(X.data(), n, d, 32, 3, one_thread());
    std::vector<BinSums> expected(bins.total_bins());
    std::vector<BinSums> scratch;
    build_histogram(bins, q, rows.data(), m, expected.data(), scratch, one_thread());
    for (const int32_t threads : {1, 3}) {
        ThreadPool pool(threads);
        const SparseRows sparse = sparse_rows(X.data(), n, d, bins, pool);
        ASSERT_FALSE(sparse.empty());
        std::vector<double> proj(m);
        const ValueRange range = project_sparse(sparse, rows.data(), m, coef, proj.data(), pool);
        const ValueRange scanned = projection_range(proj.data(), m, pool);
        EXPECT_EQ(range.lo, scanned.lo);
        EXPECT_EQ(range.hi, scanned.hi);
        std::vector<double> node_proj(m);
        const ValueRange node_range =
            project_node(X.data(), d, rows.data(), m, coef, node_proj.data(), pool);
        EXPECT_EQ(std::memcmp(node_proj.data(), dense.data(), sizeof(double) * m), 0);
        EXPECT_EQ(node_range.lo, scanned.lo);
        EXPECT_EQ(node_range.hi, scanned.hi);
        for (int32_t i = 0; i < m; ++i) {
            if (std::isnan(dense[i])) {
                EXPECT_TRUE(std::isnan(proj[i])) << i;
            } else {
                EXPECT_EQ(dense[i], proj[i]) << i;  // -0.0 == 0.0
            }
        }
        std::vector<BinSums> hist(bins.total_bins());
        build_sparse_histogram(bins, sparse, q, rows.data(), m, hist.data(), scratch, pool);
        for (int32_t b = 0; b < bins.total_bins(); ++b) {
            EXPECT_TRUE(same(hist[b], expected[b])) << b;
        }
    }
    // One-hot columns: every bin's entries hold 1.0, kept once per bin, none per entry.
    std::vector<double> onehot(std::size_t(n) * d, 0.0);
    for (int32_t r = 0; r < n; ++r) onehot[std::size_t(r) * d + r % d] = 1.0;
    const BinnedMatrix onehot_bins(onehot.data(), n, d, 32, 3, one_thread());
    const SparseRows onehot_lists = sparse_rows(onehot.data(), n, d, onehot_bins, one_thread());
    EXPECT_EQ(onehot_lists.value.size(), std::size_t(onehot_bins.total_bins()) + 1);
    std::vector<double> onehot_proj(m), onehot_dense(m);
    project_sparse(onehot_lists, rows.data(), m, coef, onehot_proj.data(), one_thread());
    project_rows(onehot.data(), d, rows.data(), m, coef, onehot_dense.data());
    EXPECT_EQ(onehot_proj, onehot_dense);
    // A quarter of the values nonzero and one more: dense enough to read every value.
    std::vector<double> denser(std::size_t(n) * d, 0.0);
    for (std::size_t i = 0; i <= denser.size() / 4; ++i) denser[i] = 1.0;
    const auto kept = [&] {
        const BinnedMatrix denser_bins(denser.data(), n, d, 32, 3, one_thread());
        return !sparse_rows(denser.data(), n, d, denser_bins, one_thread()).empty();
    };
    EXPECT_FALSE(kept());
    denser[denser.size() / 4] = 0.0;
    EXPECT_TRUE(kept());
}
}  // namespace
}  // namespace vantrel
