/*
 * Checks the steps that give a tree node its rows sorted by each feature: ordering keys, dividing
 * a row list in two, and keeping one sorted list per feature. stable_order is compared with
 * reference_order over awkward keys and several thread counts, and stable_partition with
 * hand-written lists and with its own run without a pool. The last test drives FeatureOrders from
 * the matrix through root to split, where ties must keep the order of the row list at both levels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/learner/feature_orders.h"
#include "core/learner/radix_order.h"
#include "core/learner/stable_partition.h"
#include "node_fixtures.h"

namespace vantrel {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const double kTiny = std::numeric_limits<double>::denorm_min();

struct OrderCase {
    const char* name;
    std::vector<double> key;
};

// Keys of n entries cycling through values, so that every value repeats.
std::vector<double> cycled(const std::vector<double>& values, int32_t n) {
    // The step of 7 shares no factor with the list lengths used here (2, 3, 4 and 6), so every
    // value is reached: with four values the indices run 0, 3, 2, 1, 0. values must not be empty,
    // since its size is the divisor.
    std::vector<double> key(n);
    for (int32_t i = 0; i < n; ++i) key[i] = values[(i * 7) % values.size()];
    return key;
}

TEST(StableOrder, EqualsAStableComparisonSortWithNotANumberLast) {
    std::vector<double> spread(500);
    for (int32_t i = 0; i < 500; ++i) spread[i] = std::sin(1.3 * i) * std::pow(10.0, i % 9 - 4);
    // In short_with_ties the smallest key is at row 3, the 1s are at rows 1, 4 and 5 and the 3s at
    // rows 0 and 2, so the order is 3, 1, 4, 5, 0, 2.
    const OrderCase cases[] = {
        {"empty", {}},
        {"one", {kNaN}},
        {"short_with_ties", {3, 1, 3, -2, 1, 1}},
        {"zeros_are_equal", cycled({0.0, -0.0, kTiny, -kTiny}, 100)},
        {"not_a_number_after_infinity", cycled({kNaN, kInf, -kInf, 2.0, kNaN, -0.0}, 90)},
        {"all_equal", std::vector<double>(300, 1.5)},
        {"all_not_a_number", std::vector<double>(70, kNaN)},
        {"spread_over_many_exponents", spread},
        {"ties_around_the_insertion_limit", cycled({5, -5, 0.25}, 64)},
        {"two_values_of_one_sign", cycled({1.0, 1.0000000000000002}, 200)},
    };
    // Sizes go up and down between cases, for example 500 and then 64, so entries left by a larger
    // case must not leak into a smaller one.
    RadixScratch scratch;  // shared, as the learner shares it across nodes
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // -1 is no row index, so a slot that is never written shows up as a mismatch.
        std::vector<int32_t> order(c.key.size(), -1);
        stable_order(c.key.data(), static_cast<int32_t>(c.key.size()), order.data(), scratch, one_thread());
        EXPECT_EQ(order, reference_order(c.key));
    }
}

// Large enough for every pass to be shared out among the threads.
TEST(StableOrder, EveryThreadCountGivesTheStableOrder) {
    const int32_t n = 300000;
    // The two zeros tie, so their rows must interleave as 1, 3, 7, 9 and so on instead of forming
    // two groups.
    std::vector<double> few_values = cycled({2.5, -0.0, kNaN, 0.0, -7.0, kInf}, n);
    std::vector<double> spread(n);
    for (int32_t i = 0; i < n; ++i) spread[i] = std::sin(0.37 * i) * std::pow(10.0, i % 13 - 6);
    spread[n / 2] = kNaN;
    for (const std::vector<double>* key : {&few_values, &spread}) {
        const std::vector<int32_t> expected = reference_order(*key);
        for (const int32_t threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(threads);
            ThreadPool pool(threads);
            RadixScratch scratch;
            std::vector<int32_t> order(n, -1);
            stable_order(key->data(), n, order.data(), scratch, pool);
            EXPECT_EQ(order, expected);
        }
    }
}

TEST(StableOrder, OrderKeysFollowTheOrderOfTheValues) {
    const std::vector<double> ascending = {-kInf, -1e300, -1.0, -kTiny, 0.0, kTiny, 1.0, 1e300, kInf};
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        EXPECT_LT(order_key(ascending[i]), order_key(ascending[i + 1])) << i;
    }
    // Both zeros need one key, because two keys would separate rows whose values compare equal and
    // lose their original order.
    EXPECT_EQ(order_key(-0.0), order_key(0.0));
}

TEST(StablePartition, LeftThenRightEachInOrderInPlaceOrCopied) {
    const std::vector<int32_t> src = {7, 2, 9, 4, 4, 1, 8};
    // The predicate gets the position in the source and the value there. The returned count is the
    // size of the left side, here 2, 4, 4 and 8.
    auto even = [](int32_t, int32_t v) { return v % 2 == 0; };
    std::vector<int32_t> tmp(src.size());
    std::vector<int32_t> copied(src.size());
    EXPECT_EQ(stable_partition(src.data(), copied.data(), 7, tmp.data(), even), 4);
    EXPECT_EQ(copied, (std::vector<int32_t>{2, 4, 4, 8, 7, 9, 1}));
    std::vector<int32_t> in_place = src;
    stable_partition(in_place.data(), in_place.data(), 7, tmp.data(), even);
    EXPECT_EQ(in_place, copied);
    // By position instead of value, and the extremes of all left or all right.
    auto first_three = [](int32_t k, int32_t) { return k < 3; };
    // The previous call reordered in_place, so it starts again from src. Entries 7, 2 and 9 are
    // already in front, so nothing may move.
    in_place = src;
    EXPECT_EQ(stable_partition(in_place.data(), in_place.data(), 7, tmp.data(), first_three), 3);
    EXPECT_EQ(in_place, src);
    auto none = [](int32_t, int32_t) { return false; };
    EXPECT_EQ(stable_partition(src.data(), copied.data(), 7, tmp.data(), none), 0);
    EXPECT_EQ(copied, src);
}

TEST(StablePartition, EveryThreadCountDividesAsOneThreadDoes) {
    const int32_t n = 200000;
    std::vector<int32_t> src(n);
    // 7919 is coprime to 200000, so src holds each of 0 to n - 1 once and a lost or doubled entry
    // changes the result. The largest product, 199999 * 7919, is about 1.58e9 and still fits in
    // int32_t.
    for (int32_t i = 0; i < n; ++i) src[i] = (i * 7919) % n;
    // Runs of one side longer than a chunk, and sides that alternate.
    auto mixed = [](int32_t k, int32_t v) { return (k > 70000 && k < 150000) || v % 3 == 0; };
    std::vector<int32_t> tmp(n);
    std::vector<int32_t> expected(n);
    const int32_t expected_left = stable_partition(src.data(), expected.data(), n, tmp.data(), mixed);
    for (const int32_t threads : {2, 3, 8}) {
        SCOPED_TRACE(threads);
        ThreadPool pool(threads);
        std::vector<int32_t> in_place = src;
        EXPECT_EQ(stable_partition(in_place.data(), in_place.data(), n, tmp.data(), mixed, pool),
                  expected_left);
        EXPECT_EQ(in_place, expected);
    }
}

// Feature f's sorted rows of a node, as a vector.
std::vector<int32_t> rows_of(const SortedRows& sorted, int32_t f, int32_t n) {
    // The pointer from feature() is read for n entries, so n must be the row count of that node,
    // repeated rows included.
    return std::vector<int32_t>(sorted.feature(f), sorted.feature(f) + n);
}

TEST(FeatureOrders, RootsAndChildrenKeepTiesInTheOrderOfTheRowList) {
    // Two features over five rows: feature 0 ties rows 0, 2 and 4; feature 1 has a NaN.
    const std::vector<double> X = {1, 0.5, 0, kNaN, 1, -1, 0, 2, 1, 0.5};
    FeatureOrders orders(X.data(), 5, 2, one_thread());
    const SortedRows all = orders.root({0, 1, 2, 3, 4});
    EXPECT_EQ(rows_of(all, 0, 5), (std::vector<int32_t>{1, 3, 0, 2, 4}));
    EXPECT_EQ(rows_of(all, 1, 5), (std::vector<int32_t>{2, 0, 4, 3, 1}));

    // A drawn list with a repeated row: ties follow the list, not the row numbers.
    const std::vector<int32_t> drawn = {4, 2, 3, 0, 4};
    const SortedRows root = orders.root(drawn);
    EXPECT_EQ(rows_of(root, 0, 5), (std::vector<int32_t>{3, 4, 2, 0, 4}));
    EXPECT_EQ(rows_of(root, 1, 5), (std::vector<int32_t>{2, 4, 0, 4, 3}));

    // Rows 4 and 0 go left: each child keeps the parent's sorted order of its rows.
    std::vector<uint8_t> goes_left = {1, 0, 0, 0, 1};
    // goes_left is indexed by row number, not by position in the list, so both entries of row 4 go
    // left together. That makes the left count 3 (4, 0, 4) although only two distinct rows are
    // marked, and leaves 2 of the 5 entries for the right.
    const auto children = orders.split(root, 5, 3, goes_left.data());
    EXPECT_EQ(rows_of(children.first, 0, 3), (std::vector<int32_t>{4, 0, 4}));
    EXPECT_EQ(rows_of(children.second, 0, 2), (std::vector<int32_t>{3, 2}));
    EXPECT_EQ(rows_of(children.first, 1, 3), (std::vector<int32_t>{4, 0, 4}));
    EXPECT_EQ(rows_of(children.second, 1, 2), (std::vector<int32_t>{2, 3}));
}

}  // namespace
}  // namespace vantrel
