/*
 * Fixes the byte layout of saved models and the rules a loaded model must meet. The first tests
 * drive ByteWriter and ByteReader directly and compare hex strings, positions and error texts. The
 * round-trip tests then fill an estimator by hand, send it through to_bytes and back, compare the
 * fields and require that serialising the result again gives the same bytes. The last tests pass
 * hand-built trees and estimators to check_trees and check_loaded, which throw on a structure that
 * prediction could not use.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/little_endian.h"
#include "io/model_checks.h"
#include "io/model_format.h"

namespace vantrel {
namespace {

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps bytes from 0x80 up from turning into negative indexes; 0xfe becomes
    // 'f' then 'e'.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Comparing the bits lets NaN match itself and keeps -0.0 apart from 0.0, neither of which ==
// does.
uint64_t bits_of(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// Returns the text of the exception that f throws. When nothing is thrown, the fixed text makes
// the caller's comparison fail with a readable value.
template <class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

TEST(ByteWriter, WritesLittleEndianWhateverTheHost) {
    ByteWriter w;
    w.put_i32(-2);
    w.put_u32(0x01020304u);
    w.put_i64(-(int64_t(1) << 62));
    w.put_f64(1.0);
    w.put_f64(-0.0);
    w.put_bool(true);
    w.put_bool(false);
    // The low byte comes first: -2 is 0xfffffffe and gives fe ff ff ff. -(2^62) is
    // 0xc000000000000000, so only its last byte is set, and -0.0 has only its sign bit, which
    // lands in the last byte as 80.
    EXPECT_EQ(hex(w.bytes()),
              "feffffff" "04030201" "00000000000000c0" "000000000000f03f" "0000000000000080"
              "01" "00");
}

TEST(ByteWriter, RefusesCountsBeyondTheI32Range) {
    ByteWriter w;
    // 2147483647 is the largest count that fits a signed 32-bit field; one more is refused instead
    // of wrapping to a negative number.
    w.put_count(2147483647u);
    EXPECT_EQ(hex(w.bytes()), "ffffff7f");
    EXPECT_THROW(w.put_count(2147483648u), std::length_error);
}

TEST(ByteReader, ReadsWhatTheWriterWrote) {
    ByteWriter w;
    w.put_i32(std::numeric_limits<int32_t>::min());
    w.put_u32(4294967295u);
    w.put_i64(std::numeric_limits<int64_t>::min());
    w.put_f64(std::numeric_limits<double>::quiet_NaN());
    w.put_f64(-0.0);
    w.put_raw("\x80", 1);  // any non-zero byte is a true flag
    const std::string& b = w.bytes();
    ByteReader r(b.data(), b.size(), 0);
    EXPECT_EQ(r.i32(), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(r.u32(), 4294967295u);
    EXPECT_EQ(r.i64(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(bits_of(r.f64()), bits_of(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(bits_of(r.f64()), bits_of(-0.0));
    EXPECT_TRUE(r.flag());
    // The fields take 4 + 4 + 8 + 8 + 8 + 1 = 33 bytes, so the reader is now at the end and even a
    // one-byte read must fail.
    EXPECT_EQ(r.position(), b.size());
    EXPECT_EQ(message_of([&] { r.flag(); }), "Vantrel deserialize: unexpected end of buffer");
}

TEST(ByteReader, ReadPastTheEndFailsWithoutMoving) {
    const std::string b = "\x01\x02\x03";
    ByteReader r(b.data(), b.size(), 0);
    // An i32 needs four bytes and only three are there. The position must stay put, so that the
    // next read still starts at the first byte.
    EXPECT_THROW(r.i32(), std::runtime_error);
    EXPECT_EQ(r.position(), 0u);
    EXPECT_TRUE(r.flag());  // the first byte, 1
}

TEST(ByteReader, CountsAreBoundedByTheRemainingBytes) {
    ByteWriter w;
    w.put_i32(2);
    w.put_raw("0123456789abcdef", 16);
    const std::string& b = w.bytes();
    {
        ByteReader r(b.data(), b.size(), 0);
        // The argument is the number of bytes per element: 2 elements of 8 bytes need exactly the
        // 16 that remain, while 2 of 9 need 18 and are refused below.
        EXPECT_EQ(r.count(8), 2u);  // exactly fills the rest
    }
    {
        ByteReader r(b.data(), b.size(), 0);
        EXPECT_EQ(message_of([&] { r.count(9); }), "Vantrel deserialize: unexpected end of buffer");
    }
    ByteWriter huge;
    // The buffer ends right after this count, so count itself refuses it, before a caller could
    // size a container from it.
    huge.put_i32(std::numeric_limits<int32_t>::max());
    ByteReader r(huge.bytes().data(), huge.bytes().size(), 0);
    EXPECT_THROW(r.count(1), std::runtime_error);
}

TEST(ByteReader, NegativeCountIsALengthError) {
    for (int32_t n : {-1, std::numeric_limits<int32_t>::min()}) {
        ByteWriter w;
        w.put_i32(n);
        ByteReader r(w.bytes().data(), w.bytes().size(), 0);
        // EXPECT_THROW would check only the type. Catching by hand also pins the text, and an
        // exception of another type still fails the test.
        try {
            r.count(8);
            FAIL() << "no exception";
        } catch (const std::length_error& e) {
            EXPECT_STREQ(e.what(), "vector::_M_default_append");
        }
    }
}

// The node keeps its default is_leaf, which split() has to switch off.
TreeNode leaf(double value) {
    TreeNode node;
    node.value = value;
    return node;
}

// The children are given as indexes into the nodes of the same tree, not as pointers.
TreeNode split(std::vector<double> coef, double bias, int32_t left, int32_t right) {
    TreeNode node;
    node.is_leaf = false;
    node.coef = std::move(coef);
    node.bias = bias;
    node.left = left;
    node.right = right;
    return node;
}

// Builds the smallest tree with a split: the root at index 0, the low leaf on its left at 1 and
// the high leaf on its right at 2.
Tree stump(std::vector<double> coef, double bias, double low, double high) {
    Tree tree;
    tree.nodes = {split(std::move(coef), bias, 1, 2), leaf(low), leaf(high)};
    tree.root = 0;
    return tree;
}

// Extreme values, a NaN and a negative zero show up any narrowing or normalising on the way
// through the bytes. The non-zero reg_lambda makes it visible that this field comes back as 0.
BoostParams unusual_params() {
    BoostParams p;
    p.n_estimators = -5;
    p.learning_rate = std::numeric_limits<double>::quiet_NaN();
    p.max_depth = std::numeric_limits<int32_t>::min();
    p.min_samples_leaf = 0;
    p.min_samples_split = std::numeric_limits<int32_t>::max();
    p.subsample = -0.0;
    p.split_mode = SplitMode::axis_fallback;
    p.reg_lambda = 2.5;
    p.random_state = 4294967295u;
    return p;
}

// Leaves out reg_lambda, which does not survive the round trip; the callers check it separately.
void expect_same_params(const BoostParams& a, const BoostParams& b) {
    EXPECT_EQ(a.n_estimators, b.n_estimators);
    EXPECT_EQ(bits_of(a.learning_rate), bits_of(b.learning_rate));
    EXPECT_EQ(a.max_depth, b.max_depth);
    EXPECT_EQ(a.min_samples_leaf, b.min_samples_leaf);
    EXPECT_EQ(a.min_samples_split, b.min_samples_split);
    EXPECT_EQ(bits_of(a.subsample), bits_of(b.subsample));
    EXPECT_EQ(a.split_mode, b.split_mode);
    EXPECT_EQ(a.random_state, b.random_state);
}

void expect_same_trees(const std::vector<Tree>& a, const std::vector<Tree>& b) {
    // The ASSERT lines guard the indexing that follows. A failed one leaves only this helper, and
    // the calling test goes on.
    ASSERT_EQ(a.size(), b.size());
    for (size_t t = 0; t < a.size(); ++t) {
        EXPECT_EQ(a[t].root, b[t].root);
        ASSERT_EQ(a[t].nodes.size(), b[t].nodes.size());
        for (size_t i = 0; i < a[t].nodes.size(); ++i) {
            const TreeNode& x = a[t].nodes[i];
            const TreeNode& y = b[t].nodes[i];
            EXPECT_EQ(x.is_leaf, y.is_leaf);
            EXPECT_EQ(bits_of(x.value), bits_of(y.value));
            EXPECT_EQ(bits_of(x.bias), bits_of(y.bias));
            EXPECT_EQ(x.left, y.left);
            EXPECT_EQ(x.right, y.right);
            ASSERT_EQ(x.coef.size(), y.coef.size());
            for (size_t j = 0; j < x.coef.size(); ++j) EXPECT_EQ(bits_of(x.coef[j]), bits_of(y.coef[j]));
        }
    }
}

TEST(ModelFormat, RegressorRoundTripRestoresEveryStoredField) {
    VantrelRegressorCore est;
    est.params = unusual_params();
    est.fitted = true;
    // This differs from the model's own feature count of 2, so swapping the two fields would be
    // noticed.
    est.n_features_in = 7;
    est.model.n_features = 2;
    est.model.learning_rate = 0.375;
    est.model.base_score = -1e300;
    est.model.trees = {stump({0.5, -0.0}, -1e6, 1.5, std::numeric_limits<double>::infinity()), Tree{}};
    est.validation_loss = {1.0, 0.5};
    est.best_iteration = 2;

    const std::string bytes = to_bytes(est);
    const VantrelRegressorCore back = regressor_from_bytes(bytes.data(), bytes.size());
    expect_same_params(back.params, est.params);
    EXPECT_EQ(back.params.reg_lambda, 0.0);
    EXPECT_TRUE(back.fitted);
    EXPECT_EQ(back.n_features_in, 7);
    EXPECT_EQ(back.model.n_features, 2);
    EXPECT_EQ(back.model.learning_rate, 0.375);
    EXPECT_EQ(back.model.base_score, -1e300);
    expect_same_trees(back.model.trees, est.model.trees);
    // The validation history and the best iteration are not restored, so they return to empty and
    // 0 although both were set above.
    EXPECT_TRUE(back.validation_loss.empty());
    EXPECT_EQ(back.best_iteration, 0);
    // Equal bytes on a second pass show that reading lost nothing that writing stores.
    EXPECT_EQ(to_bytes(back), bytes);
}

TEST(ModelFormat, ClassifierRoundTripRestoresEveryStoredField) {
    VantrelClassifierCore est;
    est.params = unusual_params();
    est.fitted = true;
    est.n_features_in = 1;
    // Again this differs on purpose from the model's count of 3.
    est.n_classes = 4;
    // m refers into est, so the lines below fill the estimator that is serialised.
    ClassifierModel& m = est.model;
    m.n_features = 1;
    m.n_classes = 3;
    m.learning_rate = 0.2;
    m.tree_scale = 2.0 / 3.0;
    m.base_scores = {-1.0, 0.0, 1.0};
    m.reserved_ints = {std::numeric_limits<int64_t>::max(), -1};
    m.trees = {stump({1.0}, 0.5, -2.0, 2.0), stump({-1.0}, 0.0, 1.0, 0.0), stump({0.25}, 3.0, 0.0, 0.0)};
    m.multiclass = true;
    m.trees_per_iteration = 3;
    est.validation_loss = {0.7};
    est.best_iteration = 1;

    const std::string bytes = to_bytes(est);
    const VantrelClassifierCore back = classifier_from_bytes(bytes.data(), bytes.size());
    expect_same_params(back.params, est.params);
    EXPECT_EQ(back.params.reg_lambda, 0.0);
    EXPECT_EQ(back.n_classes, 4);
    EXPECT_EQ(back.model.n_classes, 3);
    EXPECT_EQ(back.model.tree_scale, 2.0 / 3.0);
    EXPECT_EQ(back.model.base_scores, m.base_scores);
    EXPECT_EQ(back.model.reserved_ints, m.reserved_ints);
    EXPECT_TRUE(back.model.multiclass);
    EXPECT_EQ(back.model.trees_per_iteration, 3);
    expect_same_trees(back.model.trees, m.trees);
    EXPECT_TRUE(back.validation_loss.empty());
    EXPECT_EQ(back.best_iteration, 0);
    EXPECT_EQ(to_bytes(back), bytes);
}

TEST(ModelFormat, SplitModeCodeIsStoredAtItsOffset) {
    VantrelRegressorCore est;
    est.params.split_mode = SplitMode::hybrid;
    const std::string bytes = to_bytes(est);
    // An estimator without trees takes 80 bytes. The four-byte code sits at offset 39, where
    // hybrid is stored as 3 with its low byte first, so a change in the size or order of earlier
    // fields breaks this test.
    ASSERT_EQ(bytes.size(), 80u);
    EXPECT_EQ(hex(bytes.substr(39, 4)), "03000000");
}

TEST(ModelChecks, AcceptTreesTrainingProduces) {
    // Node 0 leads to 1 and 4, and node 1 to 2 and 3, so each child comes after its parent. A lone
    // leaf and a tree without nodes must pass too.
    Tree deep;
    deep.nodes = {split({1.0, 0.0}, 0.0, 1, 4), split({0.0, 1.0}, 0.0, 2, 3), leaf(1.0), leaf(2.0),
                  leaf(3.0)};
    deep.root = 0;
    Tree single;
    single.nodes = {leaf(1.0)};
    single.root = 0;
    EXPECT_NO_THROW(check_trees({deep, single, Tree{}}, 2));
}

TEST(ModelChecks, RejectTreesPredictionCouldNotWalk) {
    // Starts from a valid stump over two features and applies one change, so each rejected tree
    // has a single cause.
    const auto with = [](auto change) {
        Tree tree = stump({1.0, 2.0}, 0.0, -1.0, 1.0);
        change(tree);
        return std::vector<Tree>{tree};
    };
    // The stump has nodes 0 to 2, so an index of 3 is one past the end. A left child of 0 makes
    // the root its own child, and the back edge from node 1 to 0 would make a walk go round
    // without reaching a leaf.
    const std::vector<std::vector<Tree>> bad = {
        with([](Tree& t) { t.root = 3; }),
        with([](Tree& t) { t.root = -2; }),
        with([](Tree& t) { t.nodes[0].left = 0; }),
        with([](Tree& t) { t.nodes[0].right = 3; }),
        with([](Tree& t) { t.nodes[0].left = std::numeric_limits<int32_t>::min(); }),
        with([](Tree& t) { t.nodes[0].coef.pop_back(); }),
        with([](Tree& t) { t.nodes[1] = split({1.0, 1.0}, 0.0, 0, 2); }),  // back edge
        with([](Tree& t) { t.nodes[2] = split({1.0, 1.0}, 0.0, 3, 3); }),  // past the end
    };
    for (const auto& trees : bad) {
        const std::string message = message_of([&] { check_trees(trees, 2); });
        // rfind with position 0 tests for a prefix, so "no exception" fails here as well.
        EXPECT_EQ(message.rfind("Vantrel deserialize: ", 0), 0u) << message;
    }
}

TEST(ModelChecks, ClassifierClassCountMattersOnlyOnceFitted) {
    VantrelClassifierCore est;  // never fitted: two classes, no base scores
    EXPECT_NO_THROW(check_loaded(est));
    est.fitted = true;
    EXPECT_THROW(check_loaded(est), std::runtime_error);
    // Two classes need a single base score, while three classes need one for each, as the next
    // steps show.
    est.model.base_scores = {0.0};
    EXPECT_NO_THROW(check_loaded(est));
    est.model.n_classes = 3;
    EXPECT_THROW(check_loaded(est), std::runtime_error);
    est.model.base_scores = {0.0, 0.0, 0.0};
    EXPECT_NO_THROW(check_loaded(est));
    est.model.n_classes = -1;
    EXPECT_THROW(check_loaded(est), std::runtime_error);
    // Zero classes with no base scores are accepted even on a fitted estimator, unlike the
    // negative count before.
    est.model.n_classes = 0;
    est.model.base_scores.clear();
    EXPECT_NO_THROW(check_loaded(est));
}

}  // namespace
}  // namespace vantrel
