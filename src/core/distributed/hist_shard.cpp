/*
 * Holds one part of the training and validation rows and answers a coordinator's byte messages
 * about them, mostly with sums over rows. Each call of handle decodes a request, runs one step and
 * returns its reply. Binning comes first, then start; each iteration picks its rows, and each tree
 * runs stats, quantise, rounds of projecting and splitting, then add_tree. The steps share state:
 * partition_ orders the tree's rows, node_ranges_ maps node numbers to spans of it, and proj_
 * follows the same positions. A request found not to fit that state throws.
 */
#include "hist_shard.h"

#include <algorithm>
#include <climits>
#include <sstream>
#include <stdexcept>

#include "core/boosting/row_sample.h"
#include "core/kernels/leaf_scores.h"
#include "core/learner/hist/exact_threshold.h"
#include "core/learner/hist/hist_axis.h"
#include "core/learner/hist/hist_gain_credit.h"
#include "core/predictor/forest_sum.h"
#include "core/threads/grains.h"

namespace vantrel {

namespace {

// The sum runs in 64 bits so that it cannot wrap before the test, since local row numbers are
// 32-bit.
int32_t row_count(const std::vector<ShardBlock>& blocks) {
    int64_t n = 0;
    for (const ShardBlock& b : blocks) n += b.rows;
    if (n > INT32_MAX) throw std::invalid_argument("a shard holds at most 2147483647 rows");
    return static_cast<int32_t>(n);
}

[[noreturn]] void malformed() { throw std::runtime_error("malformed shard message"); }

void put_sums(WireWriter& w, const BinSums& s) { w.put(s); }

}  // namespace

// The rows are moved in and owned here. The loss keeps pointers into the target arrays, so these
// must not be resized afterwards.
HistShard::HistShard(ShardRows rows, int32_t n_classes, int32_t n_threads)
    : rows_(std::move(rows)),
      n_(row_count(rows_.blocks)),
      m_(row_count(rows_.val_blocks)),
      pool_(n_threads),
      scorer_(pool_, rows_.d, std::max(n_, m_)),
      latest_(rows_.d) {
    const int32_t d = rows_.d;
    const bool classifier = n_classes > 0;
    // The products are formed in size_t to avoid 32-bit overflow. Only the targets of the task at
    // hand are checked: labels for a classifier, y otherwise.
    if (rows_.X.size() != std::size_t(n_) * d || rows_.X_val.size() != std::size_t(m_) * d ||
        rows_.w.size() != std::size_t(n_) ||
        (classifier ? rows_.labels.size() != std::size_t(n_) ||
                          rows_.labels_val.size() != std::size_t(m_)
                    : rows_.y.size() != std::size_t(n_) || rows_.y_val.size() != std::size_t(m_))) {
        throw std::invalid_argument("shard rows do not match their blocks");
    }
    // The learning rate is 1.0 because each add_tree request brings its own factor. The base
    // scores that the loss computes here cover local rows alone and go unused; start takes them
    // from its request.
    loss_ = task_loss(classifier, n_classes,
                      Targets<double>{rows_.y.data(), n_, rows_.y_val.data(), m_},
                      Targets<int32_t>{rows_.labels.data(), n_, rows_.labels_val.data(), m_},
                      rows_.w, 1.0);
    g_.resize(n_);
    // An empty h_ stands for constant hessians and is passed to the quantising steps as null.
    if (!loss_->constant_hessian()) h_.resize(n_);
    quant_.g.resize(n_);
    quant_.h.resize(n_);
    // Keys are made from the block's global offset and appended block by block, in the order the
    // rows have locally.
    for (const ShardBlock& b : rows_.blocks) append_row_keys(b.offset, b.rows, row_keys_);
}

std::string HistShard::handle(const std::string& request) {
    WireReader in(request);
    std::string reply;
    switch (static_cast<ShardOp>(in.get<uint8_t>())) {
        case ShardOp::describe: reply = describe(); break;
        case ShardOp::sample: reply = sample(in); break;
        case ShardOp::bins: {
            std::vector<FeatureBins> bins = get_bins(in);
            if (static_cast<int32_t>(bins.size()) != rows_.d) malformed();
            // The binned matrix comes before the sparse rows and the extremes, since both are
            // computed from it.
            bins_.emplace(rows_.X.data(), n_, rows_.d, std::move(bins), pool_);
            sparse_ = sparse_rows(rows_.X.data(), n_, rows_.d, *bins_, pool_);
            // Whether to project from the codes is decided over all the rows, as in process.
            extremes_ = bin_extremes(rows_.X.data(), n_, rows_.d, *bins_, pool_);
            WireWriter out;
            out.put<int64_t>(sparse_.listed).put_vector(extremes_.lo).put_vector(extremes_.hi);
            reply = out.take();
            break;
        }
        case ShardOp::extremes: {
            // This request replaces the extremes found over local rows with the ones it carries.
            // It has to follow the bins request, as bins() throws without a matrix.
            from_codes_ = in.get<uint8_t>() != 0;
            // Braces fix the order of evaluation, so lo is read before hi; with parentheses the
            // two reads could be swapped.
            BinExtremes all{in.get_vector<double>(), in.get_vector<double>()};
            if (all.lo.size() != std::size_t(bins().total_bins()) ||
                all.hi.size() != all.lo.size()) {
                malformed();
            }
            extremes_ = std::move(all);
            break;
        }
        case ShardOp::base_terms: reply = base_terms(in); break;
        case ShardOp::start: reply = start(in); break;
        case ShardOp::iteration: reply = iteration(in); break;
        case ShardOp::stats: reply = stats(in); break;
        case ShardOp::quantise: reply = quantise(in); break;
        case ShardOp::project: reply = project(in); break;
        case ShardOp::projection_bins: reply = projection_bins(in); break;
        case ShardOp::projections: reply = projections(in); break;
        case ShardOp::settle: reply = settle(in); break;
        case ShardOp::split: reply = split(in); break;
        case ShardOp::add_tree: reply = add_tree(in); break;
        case ShardOp::validation_terms: reply = validation_terms(in); break;
        default: malformed();
    }
    in.finish();
    return reply;
}

std::string HistShard::describe() const {
    WireWriter out;
    out.put<int32_t>(rows_.d).put_vector(rows_.blocks).put_vector(rows_.val_blocks);
    return out.take();
}

// Each block is sampled on its own, with its global offset, the total row count and the seed as
// inputs. The values are then joined per feature, in block order.
std::string HistShard::sample(WireReader& in) const {
    const int64_t n_total = in.get<int64_t>();
    const uint32_t seed = in.get<uint32_t>();
    std::vector<std::vector<double>> values(rows_.d);
    int32_t start = 0;
    for (const ShardBlock& b : rows_.blocks) {
        const std::vector<std::vector<double>> part =
            bin_sample(rows_.X.data() + std::size_t(start) * rows_.d, b.rows, rows_.d, b.offset,
                       n_total, seed);
        for (int32_t j = 0; j < rows_.d; ++j) {
            values[j].insert(values[j].end(), part[j].begin(), part[j].end());
        }
        // start is the block's first row in the local arrays, unlike b.offset, which is its place
        // among all the rows.
        start += b.rows;
    }
    WireWriter out;
    for (const std::vector<double>& v : values) out.put_vector(v);
    return out.take();
}

// Finds the half-open local span of a block by adding up the rows before it: with blocks of 3, 5
// and 2 rows, index 1 gives 3 and 8, the end excluded.
std::pair<int32_t, int32_t> HistShard::block_rows(const std::vector<ShardBlock>& blocks,
                                                  int64_t index) {
    if (index < 0 || index >= static_cast<int64_t>(blocks.size())) malformed();
    int32_t start = 0;
    for (int64_t i = 0; i < index; ++i) start += blocks[i].rows;
    return {start, start + blocks[index].rows};
}

// The running sums arrive with the request and go back extended by one block. Rounding depends on
// the order of additions, so handing them from block to block gives the result of one pass over
// the rows, which adding separate block totals might not.
std::string HistShard::base_terms(WireReader& in) const {
    const auto [begin, end] = block_rows(rows_.blocks, in.get<int64_t>());
    std::vector<double> sums = in.get_vector<double>();
    if (sums.size() != loss_->base_terms()) malformed();
    loss_->add_base_terms(rows_.w, begin, end, sums.data());
    WireWriter out;
    out.put_vector(sums);
    return out.take();
}

// Sets the training and validation scores of every row back to the base scores of the request;
// stats later tests the size F_ gets here.
std::string HistShard::start(WireReader& in) {
    const std::vector<double> base = in.get_vector<double>();
    if (static_cast<int32_t>(base.size()) != loss_->width()) malformed();
    const ForestSum sum{base, 1.0, loss_->width(), base.size()};
    F_ = start_scores(sum, n_);
    F_val_ = start_scores(sum, m_);
    return {};
}

// Prepares the rows for the iteration's trees. Local row numbers go into tree_rows_ in the order
// of the draw, and the loss sees F_ before any of these trees changes it.
std::string HistShard::iteration(WireReader& in) {
    const int64_t n_total = in.get<int64_t>();
    const double subsample = in.get<double>();
    const std::string state = in.get_string();
    if (n_total < 0 || n_total > INT32_MAX) malformed();
    loss_->begin_iteration(F_, pool_);
    tree_rows_.clear();
    // Negated so that a not-a-number subsample also means all rows, as it does in iteration_rows.
    all_rows_ = !(subsample < 1.0);
    if (all_rows_) {
        tree_rows_.resize(n_);
        for (int32_t r = 0; r < n_; ++r) tree_rows_[r] = r;
        return {};
    }
    // The coordinator's draw, made again from its generator's state; the shard keeps its own
    // rows of it.
    Mt19937 rng;
    std::istringstream text(state);
    text >> rng;
    if (text.fail()) malformed();
    // The draw covers all n_total rows, not just the local ones, so shards given the same state
    // agree on which rows were drawn.
    const std::vector<int32_t> drawn =
        iteration_rows(static_cast<int32_t>(n_total), subsample, rng);
    struct Start {
        int64_t offset;
        int32_t local;
        int32_t rows;
    };
    std::vector<Start> starts;  // by offset
    int32_t local = 0;
    for (const ShardBlock& b : rows_.blocks) {
        // An empty block is left out, as it may share its offset with a block that has rows and be
        // found in its place.
        if (b.rows > 0) starts.push_back(Start{b.offset, local, b.rows});
        local += b.rows;
    }
    std::sort(starts.begin(), starts.end(),
              [](const Start& a, const Start& b) { return a.offset < b.offset; });
    for (const int32_t r : drawn) {
        // Finds the last block that starts at or before r. With blocks at offsets 100 (50 rows)
        // and 300 (20 rows), row 310 becomes local 50 + 10 = 60, while row 200 lies past the end
        // of the first block and row 40 before it, so both are dropped.
        auto it = std::upper_bound(starts.begin(), starts.end(), int64_t(r),
                                   [](int64_t x, const Start& s) { return x < s.offset; });
        if (it == starts.begin()) continue;
        --it;
        if (r < it->offset + it->rows) tree_rows_.push_back(it->local + int32_t(r - it->offset));
    }
    return {};
}

// Statistics are computed for all local rows, but the extremes in the reply cover only the tree's
// rows. On a shard with rows, the size test rejects a request that comes before start.
std::string HistShard::stats(WireReader& in) {
    const int32_t k = in.get<int32_t>();
    if (k < 0 || k >= loss_->width() || F_.size() != std::size_t(n_) * loss_->width()) malformed();
    loss_->newton_statistics(k, F_, g_.data(), h_.data(), pool_);
    const StatExtremes e = stat_extremes(g_.data(), h_.empty() ? nullptr : h_.data(),
                                         rows_.w.data(), tree_rows_.data(),
                                         static_cast<int32_t>(tree_rows_.size()), pool_);
    WireWriter out;
    out.put(e);
    return out.take();
}

// Starts a tree. The extremes come from the request, not from the local stats reply, so shards
// sent the same ones quantise on one scale. The reply is the root's sums, then its histogram, or
// an empty vector when the root is not to be searched.
std::string HistShard::quantise(WireReader& in) {
    const StatExtremes e = in.get<StatExtremes>();
    const bool root_searched = in.get<uint8_t>() != 0;
    const int32_t m = static_cast<int32_t>(tree_rows_.size());
    quantise_with(e, g_.data(), h_.empty() ? nullptr : h_.data(), rows_.w.data(),
                  tree_rows_.data(), m, quant_, pool_);
    // Node 0 becomes the root over the first m positions of the partition, and the node numbers of
    // the previous tree lose their meaning.
    partition_.reset(tree_rows_);
    node_ranges_.assign(1, {0, m});
    projected_.assign(1, 0);
    // These buffers are indexed by position in the partition, not by row number. They only grow,
    // so a smaller sample reuses them.
    if (proj_.size() < tree_rows_.size()) {
        proj_.resize(tree_rows_.size());
        radius_.resize(tree_rows_.size());
        goes_left_.resize(tree_rows_.size());
    }
    WireWriter out;
    put_sums(out, sum_rows(quant_, tree_rows_.data(), m, pool_));
    std::vector<BinSums> hist;
    if (root_searched) append_histogram(0, m, hist);
    out.put_vector(hist);
    return out.take();
}

// Appends total_bins() sums for the partition positions from start up to end. The output pointer
// is taken after the resize, which may move the storage.
void HistShard::append_histogram(int32_t start, int32_t end, std::vector<BinSums>& out) {
    const std::size_t at = out.size();
    out.resize(at + bins().total_bins());
    build_histogram(node_rows(), bins(), quant_, partition_.rows(start), end - start,
                    out.data() + at, scratch_, pool_);
}

// Callers run this before they use a requested node number on projected_, which has the same
// length, so the bounds test here covers that access too.
std::pair<int32_t, int32_t> HistShard::node_range(int32_t node) const {
    if (node < 0 || node >= static_cast<int32_t>(node_ranges_.size()) ||
        node_ranges_[node].first < 0) {
        malformed();
    }
    return node_ranges_[node];
}

const BinnedMatrix& HistShard::bins() const {
    if (!bins_) malformed();
    return *bins_;
}

// Projects each node's rows on its own direction, the d coefficients from i * d on, and returns
// one value range per node. The bin extremes are passed along only when the coordinator has set
// from_codes_.
std::string HistShard::project(WireReader& in) {
    const std::vector<int32_t> nodes = in.get_vector<int32_t>();
    const std::vector<double> coefs = in.get_vector<double>();
    const std::size_t d = rows_.d;
    if (coefs.size() != nodes.size() * d) malformed();
    std::vector<ValueRange> ranges(nodes.size());
    coefs_.resize(node_ranges_.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto [start, end] = node_range(nodes[i]);
        const double* coef = coefs.data() + i * d;
        const bool codes = threshold_projections(
            node_rows(), bins(), from_codes_ ? &extremes_ : nullptr, coef, partition_.rows(start),
            end - start, terms_, proj_.data() + start, radius_.data() + start, ranges[i], pool_);
        // Remembers how the projections were made. For those from codes the coefficients are kept
        // as well, because the settle request brings only thresholds.
        projected_[nodes[i]] = codes ? kFromCodes : kExact;
        if (codes) coefs_[nodes[i]].assign(coef, coef + d);
    }
    WireWriter out;
    out.put_vector(ranges);
    return out.take();
}

// Range and bin count come from the request, not from the local rows, so shards sent the same
// values produce bins that line up.
std::string HistShard::projection_bins(WireReader& in) {
    const std::vector<int32_t> nodes = in.get_vector<int32_t>();
    const std::vector<ValueRange> ranges = in.get_vector<ValueRange>();
    const std::vector<int32_t> counts = in.get_vector<int32_t>();
    if (ranges.size() != nodes.size() || counts.size() != nodes.size()) malformed();
    // The reply holds each node's first counts[i] bins, the others being empty.
    std::vector<ProjectionBin> node_bins(kProjectionBins);
    std::vector<ProjectionBin> bins;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto [start, end] = node_range(nodes[i]);
        // The count also bounds the copy out of node_bins, hence the test against kProjectionBins.
        if (!projected_[nodes[i]] || counts[i] < 1 || counts[i] > kProjectionBins) malformed();
        bin_projections(proj_.data() + start, partition_.rows(start), end - start, ranges[i],
                        counts[i], quant_, node_bins.data(), projection_, pool_);
        bins.insert(bins.end(), node_bins.begin(), node_bins.begin() + counts[i]);
    }
    WireWriter out;
    out.put_vector(bins);
    return out.take();
}

// Returns projected rows themselves instead of bins. All nodes share one list, and the counts tell
// where each node's entries end: list sizes of 0, 4 and 9 give the counts 4 and 5.
std::string HistShard::projections(WireReader& in) {
    const std::vector<int32_t> nodes = in.get_vector<int32_t>();
    const std::vector<double> coefs = in.get_vector<double>();
    const std::size_t d = rows_.d;
    if (coefs.size() != nodes.size() * d) malformed();
    std::vector<int64_t> counts(nodes.size());
    std::vector<ProjectedRow> projected;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto [start, end] = node_range(nodes[i]);
        const int32_t* rows = partition_.rows(start);
        double* proj = proj_.data() + start;
        project_node(node_rows(), rows, end - start, coefs.data() + i * d, proj, pool_);
        projected_[nodes[i]] = 1;
        const std::size_t before = projected.size();
        gather_projections(proj, rows, end - start, quant_, projected);
        counts[i] = static_cast<int64_t>(projected.size() - before);
    }
    WireWriter out;
    out.put_vector(counts).put_vector(projected);
    return out.take();
}

// Corrects nodes that were projected from bin codes once their thresholds are known. It is given
// the proj_ values that split later compares with the threshold, so it belongs between project and
// split.
std::string HistShard::settle(WireReader& in) {
    const std::vector<int32_t> nodes = in.get_vector<int32_t>();
    const std::vector<double> thresholds = in.get_vector<double>();
    if (thresholds.size() != nodes.size()) malformed();
    std::vector<BinSums> corrections(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto [start, end] = node_range(nodes[i]);
        if (!projected_[nodes[i]]) malformed();
        // Other nodes keep their value-initialised entry, so the reply still has one correction
        // per node.
        if (projected_[nodes[i]] != kFromCodes) continue;
        corrections[i] = exact_near_threshold(rows_.X.data(), rows_.d, coefs_[nodes[i]].data(),
                                              partition_.rows(start), end - start, thresholds[i],
                                              radius_.data() + start, quant_,
                                              proj_.data() + start, pool_);
    }
    WireWriter out;
    out.put_vector(corrections);
    return out.take();
}

// Applies a batch of splits in order: fill or reuse the projections, sum the held terms, mark each
// row's side, divide the partition and number the children. The reply has the left counts, then
// the requested histograms, then the moved sums, each in split order.
std::string HistShard::split(WireReader& in) {
    const std::vector<ShardSplit> splits = in.get_vector<ShardSplit>();
    // The importances' held terms of the oblique splits the coordinator credits: a count and
    // a sample per split, then every split's terms one after another.
    const std::vector<int32_t> held_counts = in.get_vector<int32_t>();
    const std::vector<CreditSample> samples = in.get_vector<CreditSample>();
    const std::vector<int32_t> held_used = in.get_vector<int32_t>();
    const std::vector<double> held_coef = in.get_vector<double>();
    const std::vector<double> held_centre = in.get_vector<double>();
    // These tests cover whole arrays up front; those that depend on earlier splits of the batch
    // follow inside the loop.
    if (held_counts.size() != splits.size() || samples.size() != splits.size() ||
        held_coef.size() != held_used.size() || held_centre.size() != held_used.size() ||
        std::any_of(samples.begin(), samples.end(),
                    [](const CreditSample& s) { return s.shift > 8; }) ||
        std::any_of(held_used.begin(), held_used.end(),
                    [this](int32_t j) { return j < 0 || j >= rows_.d; })) {
        malformed();
    }
    std::vector<int64_t> lefts;
    std::vector<BinSums> hists;
    std::vector<int64_t> moved_all;
    std::size_t next_term = 0;
    HeldTerms held;
    std::vector<int64_t> moved;
    for (std::size_t k = 0; k < splits.size(); ++k) {
        const ShardSplit& s = splits[k];
        const auto [start, end] = node_range(s.node);
        // Children are numbered after every node so far, in the order of the splits.
        if (s.left != static_cast<int32_t>(node_ranges_.size()) || s.feature < -1 ||
            s.feature >= rows_.d ||
            (s.histogram_of != -1 && s.histogram_of != s.left && s.histogram_of != s.left + 1) ||
            held_counts[k] < 0 || (held_counts[k] > 0 && s.feature >= 0) ||
            std::size_t(held_counts[k]) > held_used.size() - next_term) {
            malformed();
        }
        const int32_t n = end - start;
        const int32_t* rows = partition_.rows(start);
        double* proj = proj_.data() + start;
        // A split on one feature fills proj now; feature -1 is an oblique split and relies on an
        // earlier project or projections request.
        if (s.feature >= 0) {
            axis_projection(bins(), rows, n, s.feature, proj, pool_);
        } else if (!projected_[s.node]) {
            malformed();
        }
        // Dividing the partition reorders the node's rows, so its projections stop matching their
        // positions and must not serve another split.
        projected_[s.node] = 0;
        // The moved sums are taken before the partition is divided, while rows and proj still
        // match position by position.
        if (held_counts[k] > 0) {
            const std::size_t a = next_term;
            const std::size_t b = next_term + held_counts[k];
            held.used.assign(held_used.begin() + a, held_used.begin() + b);
            held.coef.assign(held_coef.begin() + a, held_coef.begin() + b);
            held.centre.assign(held_centre.begin() + a, held_centre.begin() + b);
            next_term = b;
            moved_sums(node_rows(), rows, n, proj, s.threshold, quant_, held, row_keys_.data(),
                       samples[k], moved, pool_);
            moved_all.insert(moved_all.end(), moved.begin(), moved.end());
        }
        // At most the threshold goes left; a projection that is not a number goes right.
        uint8_t* goes_left = goes_left_.data() + start;
        int32_t n_left = 0;
        for (int32_t i = 0; i < n; ++i) {
            // Writing this as !(proj[i] > s.threshold) would send a projection that is not a
            // number left.
            const uint8_t goes = s.threshold >= proj[i] ? 1 : 0;
            goes_left[i] = goes;
            n_left += goes;
        }
        partition_.split(start, n, goes_left, pool_);
        // The children take adjacent spans of the parent's: a node at 10 up to 30 with 8 rows
        // going left gives 10 up to 18 and 18 up to 30.
        node_ranges_.push_back({start, start + n_left});
        node_ranges_.push_back({start + n_left, end});
        projected_.resize(node_ranges_.size(), 0);
        lefts.push_back(n_left);
        if (s.histogram_of >= 0) {
            // Both children are in node_ranges_ by now, so either can be named; a split yields at
            // most one histogram.
            const auto [child_start, child_end] = node_ranges_[s.histogram_of];
            append_histogram(child_start, child_end, hists);
        }
    }
    // Terms left over mean that the counts and the term arrays disagree.
    if (next_term != held_used.size()) malformed();
    WireWriter out;
    out.put_vector(lefts).put_vector(hists).put_vector(moved_all);
    return out.take();
}

// Adds the finished tree, times factor, to column k of the training and validation scores. ids
// gives the shard's node number for each node of the tree, which is how a leaf finds its span of
// the partition.
std::string HistShard::add_tree(WireReader& in) {
    const int32_t k = in.get<int32_t>();
    const double factor = in.get<double>();
    const Tree tree = get_tree(in, rows_.d);
    const std::vector<int32_t> ids = in.get_vector<int32_t>();
    const int32_t width = loss_->width();
    if (k < 0 || k >= width || ids.size() != tree.nodes.size()) malformed();
    latest_.clear();
    latest_.add(tree);
    if (all_rows_) {
        // Every row's leaf is known from the partition, whose comparisons are prediction's:
        // the scores' update without evaluating the tree again.
        for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
            if (!tree.nodes[i].is_leaf) continue;
            const auto [start, end] = node_range(ids[i]);
            const int32_t* rows = partition_.rows(start);
            const double value = tree.nodes[i].value;
            // Leaves hold disjoint rows, and so do the chunks of one leaf, so no two tasks write
            // the same score.
            parallel_for(pool_, end - start, kRowGrain, [&](int64_t b, int64_t e) {
                add_leaf_value(factor, value, rows, b, e, F_.data() + k, width);
            });
        }
    } else {
        // With a sample, the partition lacks the rows that were not drawn. Their scores need the
        // tree too, so it is evaluated on all n_ rows.
        scorer_.add(latest_, 0, 1, factor, ScoredRows{rows_.X.data(), n_, F_.data() + k, width});
    }
    // Validation rows are not part of the partition, so the tree is evaluated for them in either
    // case.
    if (m_ > 0) {
        scorer_.add(latest_, 0, 1, factor,
                    ScoredRows{rows_.X_val.data(), m_, F_val_.data() + k, width});
    }
    return {};
}

// Extends the loss sum and count it receives by one validation block, in the manner of base_terms.
// The reply is the raw sum, not a mean, so that further blocks can continue it.
std::string HistShard::validation_terms(WireReader& in) const {
    const auto [begin, end] = block_rows(rows_.val_blocks, in.get<int64_t>());
    BoostingLoss::ValidationSum sum = in.get<BoostingLoss::ValidationSum>();
    loss_->add_validation_terms(F_val_, begin, end, sum);
    WireWriter out;
    out.put(sum);
    return out.take();
}

}  // namespace vantrel
