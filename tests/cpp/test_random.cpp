/*
 * Checks a 32-bit Mersenne Twister engine and the draws built on it (bounded integers, index
 * shuffles, subsets and a sample size) against hand-worked results, an engine written out here
 * and, where available, libstdc++. Many tests copy a generator before use, run the function on one
 * copy, and replay the expected draws on another or count the outputs taken since the start state.
 * This pins the number of outputs consumed as well as the result, because one extra draw would
 * shift every later one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "core/random.h"
#include "generator_probe.h"

namespace vantrel {
namespace {

std::vector<int32_t> iota_vector(int32_t n) {
    std::vector<int32_t> v(n);
    std::iota(v.begin(), v.end(), 0);
    return v;
}

// The published 32-bit Mersenne Twister written out from its definition, as a reference for
// the engine the fit uses: seeding, regeneration and tempering.
class PublishedMt19937 {
public:
    explicit PublishedMt19937(uint32_t seed) {
        state_[0] = seed;
        for (int i = 1; i < 624; ++i) {
            // The recurrence relies on unsigned arithmetic wrapping modulo 2^32. With seed 0 the
            // first step gives state_[1] = 0 + 1 = 1, so a zero seed still fills the state with
            // nonzero words.
            state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + uint32_t(i);
        }
    }
    uint32_t operator()() {
        if (position_ >= 624) {
            for (int i = 0; i < 624; ++i) {
                const uint32_t y = (state_[i] & 0x80000000u) | (state_[(i + 1) % 624] & 0x7fffffffu);
                // Regeneration works in place, so order matters: up to i = 226 the word 397 ahead
                // is still an old one, while from i = 227 the index wraps to 0 and reads words
                // already renewed in this pass.
                state_[i] = state_[(i + 397) % 624] ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
            }
            position_ = 0;
        }
        // Tempering works on a copy; the stored word must stay untempered, as the next
        // regeneration reads it.
        uint32_t y = state_[position_++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        return y ^ (y >> 18);
    }

private:
    uint32_t state_[624];
    // Starting at 624 marks the block as spent, so the first call regenerates and the raw seeding
    // words are never returned.
    int position_ = 624;
};

class GeneratorSeeds : public ::testing::TestWithParam<uint32_t> {};

TEST_P(GeneratorSeeds, MatchesThePublishedMersenneTwister) {
    Mt19937 ours(GetParam());
    PublishedMt19937 reference(GetParam());
    // 2000 outputs span three block boundaries (624, 1248 and 1872), so regeneration from an
    // already regenerated state is compared too.
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(ours(), reference()) << "output " << i;
}

INSTANTIATE_TEST_SUITE_P(Random, GeneratorSeeds,
                         ::testing::Values(0u, 1u, 42u, 5489u, 2147483648u, 4294967295u));

TEST(Random, TenThousandthOutputOfTheDefaultSeed) {
    Mt19937 rng(5489);
    // Counting from 1 discards 9999 outputs, which leaves the ten-thousandth for the check; the
    // C++ standard gives this value for mt19937.
    for (int i = 1; i < 10000; ++i) rng();
    EXPECT_EQ(rng(), 4123659995u);
}

TEST(Random, UniformIntOfZeroTakesOneOutputAndReturnsZero) {
    const Mt19937 start(7);
    Mt19937 rng = start;
    EXPECT_EQ(uniform_int(0, rng), 0u);
    EXPECT_EQ(outputs_taken(start, rng, 4), 1);
}

TEST(Random, UniformIntOfFullRangeIsOneRawOutput) {
    Mt19937 rng(11);
    Mt19937 copy(11);
    EXPECT_EQ(uniform_int(0xffffffffull, rng), copy());
}

TEST(Random, UniformIntWiderThanOneOutputJoinsAHighAndALowDraw) {
    // 0..2^33-1: a bounded draw on 0..1 for the high word, then a raw low word; every
    // combination is in range, so nothing is rejected.
    Mt19937 rng(3);
    Mt19937 copy(3);
    const uint64_t high = copy() >> 31;  // uniform_int(1) is the top bit of one output
    const uint64_t low = copy();
    // The bound is inclusive and its high word is 1. A high draw of 1 and a low draw of 5, for
    // example, give 2^32 + 5 = 4294967301.
    EXPECT_EQ(uniform_int((1ull << 33) - 1, rng), (high << 32) | low);
}

TEST(Random, UniformIntStaysInRange) {
    Mt19937 rng(99);
    for (const uint64_t b : {1ull, 2ull, 5ull, 1000ull, 0xfffffffeull}) {
        for (int i = 0; i < 200; ++i) ASSERT_LE(uniform_int(b, rng), b);
    }
}

TEST(Random, ShuffleOfOneDrawsNothing) {
    const Mt19937 start(5);
    Mt19937 rng = start;
    int32_t a[1] = {0};
    shuffle_indices(a, 1, rng);
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(outputs_taken(start, rng, 4), 0);
}

TEST(Random, ShuffleOfTwoDrawsOnceOnZeroToOne) {
    for (uint32_t seed = 0; seed < 8; ++seed) {
        const Mt19937 start(seed);
        Mt19937 rng = start;
        Mt19937 copy = start;
        const uint64_t j = uniform_int(1, copy);
        std::vector<int32_t> a = {0, 1};
        shuffle_indices(a.data(), 2, rng);
        EXPECT_EQ(outputs_taken(start, rng, 4), 1);
        // Entry 1 swaps with entry j, so 0 exchanges the two and 1 swaps the entry with itself.
        EXPECT_EQ(a, j == 0 ? (std::vector<int32_t>{1, 0}) : (std::vector<int32_t>{0, 1}));
    }
}

TEST(Random, ShuffleOfThreeUsesQuotientAndRemainderOfOneDraw) {
    for (uint32_t seed = 0; seed < 8; ++seed) {
        const Mt19937 start(seed);
        Mt19937 rng = start;
        Mt19937 copy = start;
        // The six values 0..5 encode both swaps: x / 3 in 0..1 picks the partner of entry 1, and x
        // % 3 in 0..2 that of entry 2. For x = 4 both are 1, so the first swap changes nothing and
        // the second gives {0, 2, 1}.
        const uint64_t x = uniform_int(5, copy);
        std::vector<int32_t> expected = {0, 1, 2};
        std::swap(expected[1], expected[x / 3]);
        std::swap(expected[2], expected[x % 3]);
        std::vector<int32_t> a = {0, 1, 2};
        shuffle_indices(a.data(), 3, rng);
        EXPECT_EQ(outputs_taken(start, rng, 4), 1);
        EXPECT_EQ(a, expected);
    }
}

TEST(Random, ShuffleSwitchesToOneDrawPerEntryAtSixtyFiveThousandFiveHundredThirtySix) {
    // Paired swaps take (n - 1) / 2 draws plus rejections, which grow as the paired range nears
    // 2^32 but stay far below the n - 1 draws (and rare rejections) of one swap per draw.
    for (const int32_t n : {65535, 65536}) {
        const Mt19937 start(1);
        Mt19937 rng = start;
        std::vector<int32_t> a = iota_vector(n);
        shuffle_indices(a.data(), n, rng);
        const int64_t taken = outputs_taken(start, rng, 70000);
        if (n == 65535) {
            // 65534 swaps in pairs need at least 65534 / 2 = 32767 draws; one draw per swap would
            // exceed the upper limit.
            EXPECT_GE(taken, 32767);
            EXPECT_LT(taken, 45000);
        } else {
            EXPECT_GE(taken, 65535);
            EXPECT_LT(taken, 65570);
        }
        // Sorting back to 0..n-1 shows that the shuffle lost and repeated no entry.
        std::sort(a.begin(), a.end());
        EXPECT_EQ(a, iota_vector(n));
    }
}

TEST(Random, DrawSubsetIsTheHeadOfAFullShuffle) {
    const Mt19937 start(21);
    Mt19937 rng = start;
    Mt19937 copy = start;
    std::vector<int32_t> shuffled = iota_vector(10);
    shuffle_indices(shuffled.data(), 10, copy);
    const std::vector<int32_t> subset = draw_subset(10, 5, rng);
    const std::vector<int32_t> head(shuffled.begin(), shuffled.begin() + 5);
    ASSERT_FALSE(std::is_sorted(head.begin(), head.end()));  // so that order is checked
    EXPECT_EQ(subset, head);
    // The whole array is shuffled whatever m is, so later draws do not depend on m.
    EXPECT_EQ(rng(), copy());
    EXPECT_TRUE(draw_subset(0, 0, rng).empty());
}

struct SampleSizeCase {
    int32_t d;
    int32_t k;
};

class FeatureSampleSize : public ::testing::TestWithParam<SampleSizeCase> {};

TEST_P(FeatureSampleSize, IsTheTruncatedSquareRootWithinOneToD) {
    EXPECT_EQ(feature_sample_size(GetParam().d), GetParam().k);
}

// Zero features is the one case below the minimum of one. 3 and 99 tell truncation from rounding:
// the root of 99 is about 9.95, yet 9 is expected.
INSTANTIATE_TEST_SUITE_P(Random, FeatureSampleSize,
                         ::testing::Values(SampleSizeCase{0, 0}, SampleSizeCase{1, 1},
                                           SampleSizeCase{3, 1}, SampleSizeCase{4, 2},
                                           SampleSizeCase{10, 3}, SampleSizeCase{16, 4},
                                           SampleSizeCase{99, 9}));

TEST(Random, SampleOfOneFeatureIsFeatureZeroWithoutDrawing) {
    const Mt19937 start(8);
    Mt19937 rng = start;
    EXPECT_EQ(draw_subset(1, feature_sample_size(1), rng), std::vector<int32_t>{0});
    EXPECT_EQ(outputs_taken(start, rng, 4), 0);
}

#if defined(__GLIBCXX__)
// libstdc++ implements the same bounded draw and the same shuffle, so it is an
// independent reference for both.
TEST(Random, UniformIntMatchesLibstdcxxDistribution) {
    Mt19937 ours(2024);
    std::mt19937 reference(2024);
    const uint64_t bounds[] = {0,          1,           2,           5,           6,
                               1000,       65535,       1u << 31,    0xfffffffeull,
                               0xffffffffull, 1ull << 32, (1ull << 40) + 12345, ~0ull};
    // Both generators run on through all bounds without reseeding, so a difference in rejected
    // draws at one bound also upsets the comparisons after it.
    for (const uint64_t b : bounds) {
        std::uniform_int_distribution<uint64_t> dist(0, b);
        for (int i = 0; i < 500; ++i) ASSERT_EQ(uniform_int(b, ours), dist(reference)) << b;
    }
}

TEST(Random, ShuffleMatchesLibstdcxxShuffle) {
    for (const int32_t n : {2, 3, 4, 7, 10, 1000, 65535, 65536, 70001}) {
        Mt19937 ours(static_cast<uint32_t>(n));
        std::mt19937 reference(static_cast<uint32_t>(n));
        std::vector<int32_t> a = iota_vector(n);
        std::vector<int32_t> b = iota_vector(n);
        shuffle_indices(a.data(), n, ours);
        std::shuffle(b.begin(), b.end(), reference);
        ASSERT_EQ(a, b) << "n = " << n;
        // Equal arrays alone would not show equal consumption; matching next outputs show that
        // both engines stopped at the same position.
        ASSERT_EQ(ours(), reference()) << "n = " << n;
    }
}
#endif

}  // namespace
}  // namespace vantrel
