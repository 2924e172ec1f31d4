/*
 * Converts regressor and classifier estimators to a byte string and back. The layout is the magic,
 * the stored hyper-parameters, the fitted flag and n_features_in, for a classifier also n_classes,
 * and then the model block behind its length. Fields carry no tags, so each write function and its
 * read counterpart must visit the same fields in the same order and widths; a change on one side
 * alone shifts everything after it. Loading fills a local estimator and returns it only once
 * check_loaded has passed, so a throw leaves the caller with no half-read model.
 */
#include "model_format.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/boost_params.h"
#include "core/split_mode.h"
#include "little_endian.h"
#include "model_checks.h"

namespace vantrel {

namespace {

// Counts the characters only; the terminating zero of the arrays below is neither written nor
// compared.
constexpr size_t kMagicSize = 7;
const char kRegressorMagic[] = "VNTRLR1";
const char kClassifierMagic[] = "VNTRLC1";

// Smallest encoded sizes, which bound how many elements a stored count may announce.
constexpr size_t kTreeHeaderSize = 8;  // node count and root
// One flag byte, two f64 (16), two i32 child indices (8) and the i32 coefficient count (4) make
// 29. A node with three coefficients takes 29 + 24 = 53 bytes. Adding a node field means raising
// this number too.
constexpr size_t kNodeFixedSize = 29;  // everything but the coefficients
constexpr size_t kValueSize = 8;       // an f64 or i64

void write_f64s(ByteWriter& w, const std::vector<double>& values) {
    w.put_count(values.size());
    for (double v : values) w.put_f64(v);
}

std::vector<double> read_f64s(ByteReader& r) {
    // The count is checked against the remaining bytes before the vector is allocated.
    std::vector<double> values(r.count(kValueSize));
    for (double& v : values) v = r.f64();
    return values;
}

void write_trees(ByteWriter& w, const std::vector<Tree>& trees) {
    w.put_count(trees.size());
    for (const Tree& tree : trees) {
        w.put_count(tree.nodes.size());
        w.put_i32(tree.root);
        for (const TreeNode& node : tree.nodes) {
            w.put_bool(node.is_leaf);
            w.put_f64(node.value);
            w.put_f64(node.bias);
            w.put_i32(node.left);
            w.put_i32(node.right);
            write_f64s(w, node.coef);
        }
    }
}

std::vector<Tree> read_trees(ByteReader& r) {
    std::vector<Tree> trees(r.count(kTreeHeaderSize));
    for (Tree& tree : trees) {
        // The check inside count is a lower bound, as it leaves out the root and the coefficients.
        // Input cut off further on still throws, from the individual reads below.
        tree.nodes.resize(r.count(kNodeFixedSize));
        tree.root = r.i32();
        for (TreeNode& node : tree.nodes) {
            node.is_leaf = r.flag();
            node.value = r.f64();
            node.bias = r.f64();
            node.left = r.i32();
            node.right = r.i32();
            node.coef = read_f64s(r);
        }
    }
    return trees;
}

void write_model(ByteWriter& w, const RegressorModel& m) {
    w.put_i32(m.n_features);
    w.put_f64(m.learning_rate);
    w.put_f64(m.base_score);
    write_trees(w, m.trees);
}

void read_model(ByteReader& r, RegressorModel& m) {
    m.n_features = r.i32();
    m.learning_rate = r.f64();
    m.base_score = r.f64();
    m.trees = read_trees(r);
}

void write_model(ByteWriter& w, const ClassifierModel& m) {
    w.put_i32(m.n_features);
    w.put_i32(m.n_classes);
    w.put_f64(m.learning_rate);
    w.put_f64(m.tree_scale);
    w.put_bool(m.multiclass);
    w.put_i32(m.trees_per_iteration);
    write_f64s(w, m.base_scores);
    // Carried through as they are, behind their own count, so a list of any length keeps the trees
    // that follow readable.
    w.put_count(m.reserved_ints.size());
    for (int64_t v : m.reserved_ints) w.put_i64(v);
    write_trees(w, m.trees);
}

void read_model(ByteReader& r, ClassifierModel& m) {
    m.n_features = r.i32();
    m.n_classes = r.i32();
    m.learning_rate = r.f64();
    m.tree_scale = r.f64();
    m.multiclass = r.flag();
    m.trees_per_iteration = r.i32();
    m.base_scores = read_f64s(r);
    m.reserved_ints.resize(r.count(kValueSize));
    for (int64_t& v : m.reserved_ints) v = r.i64();
    m.trees = read_trees(r);
}

// The hyper-parameters by their types: a split mode as its code, read back as the mode of
// its name (an unknown code reads as hybrid_sampled).
void put(ByteWriter& w, int32_t v) { w.put_i32(v); }
void put(ByteWriter& w, uint32_t v) { w.put_u32(v); }
void put(ByteWriter& w, double v) { w.put_f64(v); }
void put(ByteWriter& w, SplitMode v) { w.put_i32(static_cast<int32_t>(v)); }
// These bind a non-const reference, so the member's type must match one exactly. A parameter of a
// new type needs its own put and take pair, or a width could differ between the two directions.
void take(ByteReader& r, int32_t& v) { v = r.i32(); }
void take(ByteReader& r, uint32_t& v) { v = r.u32(); }
void take(ByteReader& r, double& v) { v = r.f64(); }
void take(ByteReader& r, SplitMode& v) { v = parse_split_mode(split_mode_name(r.i32())); }

// The header fields both formats share, from the magic to n_features_in: the stored
// hyper-parameters in table order, then the state.
template <class Core>
void write_header(ByteWriter& w, const char* magic, const Core& est) {
    w.put_raw(magic, kMagicSize);
    // The table's order and its stored flags are part of the format: reordering entries, or
    // changing which are stored, makes existing bytes decode into the wrong members.
    for_each_boost_param([&](const auto& param) {
        if (param.stored) put(w, est.params.*param.member);
    });
    w.put_bool(est.fitted);
    w.put_i32(est.n_features_in);
}

// Checks the magic and reads the shared header fields into a fresh estimator; a parameter that
// is not stored (reg_lambda) keeps its default.
template <class Core>
ByteReader read_header(const char* data, size_t size, const char* magic, Core& est) {
    // Must come before memcmp, which reads seven bytes, and it also guarantees the reader a start
    // position within the buffer.
    if (size < kMagicSize) throw std::runtime_error("Vantrel deserialize: buffer too small");
    if (std::memcmp(data, magic, kMagicSize) != 0)
        throw std::runtime_error("Vantrel deserialize: invalid magic header");
    ByteReader r(data, size, kMagicSize);
    for_each_boost_param([&](const auto& param) {
        if (param.stored) take(r, est.params.*param.member);
    });
    est.fitted = r.flag();
    est.n_features_in = r.i32();
    // Returned by value so that the caller goes on reading right after the shared fields.
    return r;
}

// The model block, preceded by its length in bytes.
template <class Model>
void write_model_block(ByteWriter& w, const Model& m) {
    // Encoded into a writer of its own because the length precedes the contents and is known only
    // once they are written. The block is therefore held in memory twice for a moment, and one
    // longer than an i32 can count makes put_count throw.
    ByteWriter block;
    write_model(block, m);
    w.put_count(block.bytes().size());
    w.put_raw(block.bytes().data(), block.bytes().size());
}

template <class Model>
void read_model_block(ByteReader& r, Model& m, const char* mismatch_message) {
    // Kept signed and compared only after the model has been decoded: a block that takes 40 bytes
    // but announces 41 is rejected, and a negative length can never match.
    const int32_t length = r.i32();
    const size_t start = r.position();
    read_model(r, m);
    if (static_cast<int64_t>(r.position() - start) != length) throw std::runtime_error(mismatch_message);
}

}  // namespace

std::string to_bytes(const VantrelRegressorCore& est) {
    ByteWriter w;
    write_header(w, kRegressorMagic, est);
    write_model_block(w, est.model);
    return w.release();
}

std::string to_bytes(const VantrelClassifierCore& est) {
    ByteWriter w;
    write_header(w, kClassifierMagic, est);
    // Sits between the shared header and the model block, separate from the n_classes inside the
    // model; the reader takes it at the same point.
    w.put_i32(est.n_classes);
    write_model_block(w, est.model);
    return w.release();
}

VantrelRegressorCore regressor_from_bytes(const char* data, size_t size) {
    VantrelRegressorCore est;
    ByteReader r = read_header(data, size, kRegressorMagic, est);
    read_model_block(r, est.model, "Vantrel deserialize: regressor model length mismatch");
    check_loaded(est);
    return est;
}

VantrelClassifierCore classifier_from_bytes(const char* data, size_t size) {
    VantrelClassifierCore est;
    ByteReader r = read_header(data, size, kClassifierMagic, est);
    est.n_classes = r.i32();
    read_model_block(r, est.model, "Vantrel deserialize: classifier model length mismatch");
    // Has to follow both reads, since it depends on the fitted flag from the header as well as on
    // the model.
    check_loaded(est);
    return est;
}

}  // namespace vantrel
