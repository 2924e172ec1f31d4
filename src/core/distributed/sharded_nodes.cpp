/*
 * Finds and applies the splits of a tree one level at a time, adding up the partial sums that the
 * shards return. start_tree comes first and sets the scales and the root's totals. For each level
 * find_splits then leaves its choices in searches_, and divide reads them back through search_of_,
 * so divide must follow the search of the same nodes. divide in turn leaves the children that will
 * be searched the histograms the next find_splits needs. Node ids index totals_, hists_ and
 * search_of_ alike.
 */
#include "sharded_nodes.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/learner/hist/exact_threshold.h"
#include "core/learner/hist/hist_axis.h"
#include "core/learner/hist/hist_gain_credit.h"
#include "core/learner/split_policy.h"
#include "shard_messages.h"

namespace vantrel {

namespace {

// The text is the same as the reader's own failure, so a caller sees one error whether the bytes
// or the lengths are wrong.
[[noreturn]] void malformed() { throw std::runtime_error("malformed shard message"); }

// The op byte leads the message and the fields follow untagged, in the order of the put calls, so
// a change of order here must be made on the reading side too.
WireWriter request(ShardOp op) {
    WireWriter w;
    w.put<uint8_t>(static_cast<uint8_t>(op));
    return w;
}

// Both vectors must have the same length, checked before the loop because it indexes total by
// part's positions. An empty total therefore accepts only an empty part.
template <class T>
void add_into(std::vector<T>& total, const std::vector<T>& part) {
    if (part.size() != total.size()) malformed();
    for (std::size_t i = 0; i < part.size(); ++i) total[i].add(part[i]);
}

}  // namespace

ShardedNodes::ShardedNodes(ShardLink& link, const BinnedMatrix& bins, const SplitRules& rules)
    : link_(link),
      bins_(bins),
      rules_(rules),
      d_(bins.features()),
      draws_(rules.split_mode, bins.features()) {}

// Takes two rounds: the extremes of all the shards must be merged before any shard quantises, so
// that the sums coming back share one scale and can be added.
void ShardedNodes::start_tree(int32_t k) {
    WireWriter stats = request(ShardOp::stats);
    stats.put<int32_t>(k);
    StatExtremes extremes;
    for (const std::string& reply : link_.broadcast(stats.take())) {
        WireReader in(reply);
        extremes.widen(in.get<StatExtremes>());
        in.finish();
    }
    ThreadPool one(1);
    // The coordinator has no rows to quantise, so null arrays and a zero go in and quant_ ends up
    // with the scales alone, which later turn summed values back into real ones.
    quantise_with(extremes, nullptr, nullptr, nullptr, nullptr, 0, quant_, one);
    // The root's histogram comes with its sums unless no node is searched.
    const bool root_searched = rules_.max_depth > 0;
    WireWriter quantise = request(ShardOp::quantise);
    quantise.put(extremes).put<uint8_t>(root_searched ? 1 : 0);
    BinSums root;
    // When the root is not searched this stays empty, and add_into then fails on a shard that
    // sends a histogram all the same.
    std::vector<BinSums> hist(root_searched ? bins_.total_bins() : 0);
    for (const std::string& reply : link_.broadcast(quantise.take())) {
        WireReader in(reply);
        root.add(in.get<BinSums>());
        add_into(hist, in.get_vector<BinSums>());
        in.finish();
    }
    // Node ids start again at 0 for the root, and assigning one element discards what the previous
    // tree left.
    totals_.assign(1, root);
    hists_.assign(1, std::move(hist));
}

// The totals are sums over all the shards already, so this needs no round; at() throws for an id
// that no split has created.
void ShardedNodes::open(const std::vector<NodeTask>& step, std::vector<OpenNode>& out) {
    out.resize(step.size());
    for (std::size_t i = 0; i < step.size(); ++i) {
        const BinSums& t = totals_.at(step[i].node);
        out[i] = OpenNode{t.count, NodeTotals{quant_.g_value(t.g()), quant_.h_value(t.h)}};
    }
}

// An empty entry stands for a histogram that was never made, was dropped, or was moved to a child.
// Asking for one is an error in the order of calls, hence a logic_error and not a message failure.
std::vector<BinSums>& ShardedNodes::histogram(int32_t node) {
    if (std::size_t(node) >= hists_.size() || hists_[node].empty()) {
        throw std::logic_error("a node is searched without its histogram");
    }
    return hists_[node];
}

void ShardedNodes::find_splits(const std::vector<NodeTask>& nodes, Mt19937& rng,
                               std::vector<HostSplit>& out) {
    const std::size_t count = nodes.size();
    out.assign(count, HostSplit{});
    searches_.resize(count);
    // At a new tree's root this shrinks the vector to one entry, so no places from the previous
    // tree's other nodes survive.
    search_of_.resize(totals_.size(), -1);
    // Every node's hyperplane from its histogram, then for the large nodes one round for all
    // their projections' ranges and one for their histograms, and for the small ones a round
    // that gathers their projections.
    std::vector<uint8_t> tested(count, 0);
    std::vector<int32_t> projected;  // the places of the large nodes with a hyperplane
    std::vector<int32_t> ids;
    std::vector<double> coefs;
    std::vector<int32_t> small;  // and of the small ones
    std::vector<int32_t> small_ids;
    std::vector<double> small_coefs;
    for (std::size_t i = 0; i < count; ++i) {
        const int32_t node = nodes[i].node;
        search_of_[node] = static_cast<int32_t>(i);
        Search& s = searches_[i];
        s.found = false;
        s.coef.assign(d_, 0.0);
        const BinSums& totals = totals_[node];
        // Gradients of one sign give SEFR no two classes, so no mode splits such a node; nor
        // one whose gradient mass is negligible.
        if (!(totals.g_pos > 0 && totals.g_neg < 0)) continue;
        // g_neg is negative, so the difference is the sum of magnitudes: 300 and -200 give a mass
        // of 500, where their sum would give 100.
        if (!(quant_.g_value(totals.g_pos - totals.g_neg) > 1e-15)) continue;
        tested[i] = 1;
        node_ranges(bins_, histogram(node).data(), s.ranges);
        // A node without an informative feature joins neither list, yet stays tested: it reaches
        // mode_split below with a default SEFR candidate.
        if (d_ > 0 && s.ranges.any_informative) {
            hist_sefr_coefficients(bins_, histogram(node).data(), s.ranges, s.coef.data());
            // The count is the node's total over all the shards, so the choice of method does not
            // depend on how the rows are spread.
            const bool exact = totals.count <= kExactThresholdRows;
            (exact ? small : projected).push_back(static_cast<int32_t>(i));
            (exact ? small_ids : ids).push_back(node);
            std::vector<double>& to = exact ? small_coefs : coefs;
            // Coefficients are laid end to end, d_ for each id in the same order: with three
            // features the second node's are entries 3 to 5.
            to.insert(to.end(), s.coef.begin(), s.coef.end());
        }
    }
    std::vector<std::vector<ProjectedRow>> gathered(small.size());
    if (!small.empty()) {
        WireWriter gather = request(ShardOp::projections);
        gather.put_vector(small_ids).put_vector(small_coefs);
        for (const std::string& reply : link_.broadcast(gather.take())) {
            WireReader in(reply);
            const std::vector<int64_t> counts = in.get_vector<int64_t>();
            const std::vector<ProjectedRow> rows = in.get_vector<ProjectedRow>();
            in.finish();
            if (counts.size() != small.size()) malformed();
            // Rows come node after node and counts gives the run lengths: counts of 2 and 3 put
            // rows 0 and 1 in the first node, rows 2 to 4 in the second, and at must end on 5.
            std::size_t at = 0;
            for (std::size_t p = 0; p < small.size(); ++p) {
                // No more rows than the node has, and numbers only: the sort relies on both.
                std::vector<ProjectedRow>& into = gathered[p];
                const int64_t node_rows = totals_[small_ids[p]].count;
                // The sign is tested before the cast to unsigned. The last limit counts what
                // earlier shards sent: a node of 10 rows with 7 gathered takes at most 3 more.
                if (counts[p] < 0 || uint64_t(counts[p]) > rows.size() - at ||
                    counts[p] > node_rows - int64_t(into.size())) {
                    malformed();
                }
                for (int64_t r = 0; r < counts[p]; ++r, ++at) {
                    if (std::isnan(rows[at].proj)) malformed();
                    into.push_back(rows[at]);
                }
            }
            if (at != rows.size()) malformed();
        }
    }
    // Each node has a slot of kProjectionBins, even if it uses fewer, so projection_bin_count must
    // not return more than that or the sums below would run into the next slot.
    std::vector<ProjectionBin> bins(projected.size() * kProjectionBins);
    if (!projected.empty()) {
        WireWriter project = request(ShardOp::project);
        project.put_vector(ids).put_vector(coefs);
        std::vector<ValueRange> ranges(projected.size());
        for (const std::string& reply : link_.broadcast(project.take())) {
            WireReader in(reply);
            const std::vector<ValueRange> part = in.get_vector<ValueRange>();
            in.finish();
            if (part.size() != ranges.size()) malformed();
            // The merged range goes back to every shard in the next request, since bins can be
            // added across shards only if their edges agree.
            for (std::size_t p = 0; p < part.size(); ++p) ranges[p].widen(part[p]);
        }
        // Each node's bins by its rows over all the shards, which only the coordinator knows;
        // a shard replies with that many bins a node.
        std::vector<int32_t> bin_counts(projected.size());
        for (std::size_t p = 0; p < projected.size(); ++p) {
            bin_counts[p] = projection_bin_count(totals_[ids[p]].count);
        }
        WireWriter binning = request(ShardOp::projection_bins);
        binning.put_vector(ids).put_vector(ranges).put_vector(bin_counts);
        for (const std::string& reply : link_.broadcast(binning.take())) {
            WireReader in(reply);
            const std::vector<ProjectionBin> part = in.get_vector<ProjectionBin>();
            in.finish();
            std::size_t at = 0;
            for (std::size_t p = 0; p < projected.size(); ++p) {
                // Replies are packed without the slots' unused tails, so at advances by each
                // node's own bin count while the target advances by whole slots. As at never
                // passes the end, the subtraction cannot wrap.
                if (part.size() - at < std::size_t(bin_counts[p])) malformed();
                ProjectionBin* into = bins.data() + p * kProjectionBins;
                for (int32_t b = 0; b < bin_counts[p]; ++b) into[b].add(part[at++]);
            }
            if (at != part.size()) malformed();
        }
    }

    // The cuts of the projections' histograms, then one round in which the shards project
    // exactly the rows near each threshold: a cut is scored by where its rows go.
    std::vector<SplitCandidate> cuts(projected.size());
    std::vector<BinSums> cut_lefts(projected.size());
    std::vector<int32_t> cut_ids;
    std::vector<double> thresholds;
    std::vector<std::size_t> cut_of;
    for (std::size_t p = 0; p < projected.size(); ++p) {
        cuts[p] = cut_projections(bins.data() + p * kProjectionBins,
                                  totals_[nodes[projected[p]].node], quant_, rules_.reg_lambda,
                                  rules_.min_samples_leaf, cut_lefts[p]);
        // Written as a negation so that a NaN gain is skipped too. cut_of leads back from the
        // shorter list: gains of 0, 2 and 5 give cut_of 1 and 2, so correction 0 belongs to
        // projection 1.
        if (!(cuts[p].gain > 0)) continue;
        cut_ids.push_back(ids[p]);
        thresholds.push_back(cuts[p].threshold);
        cut_of.push_back(p);
    }
    if (!cut_of.empty()) {
        WireWriter settle = request(ShardOp::settle);
        settle.put_vector(cut_ids).put_vector(thresholds);
        std::vector<BinSums> corrections(cut_of.size());
        for (const std::string& reply : link_.broadcast(settle.take())) {
            WireReader in(reply);
            add_into(corrections, in.get_vector<BinSums>());
            in.finish();
        }
        for (std::size_t k = 0; k < cut_of.size(); ++k) {
            const std::size_t p = cut_of[k];
            // Updates the cut and its left sums together; divide later records those sums as the
            // left child's totals, so they have to match the rows that really go left.
            settle_cut(corrections[k], totals_[nodes[projected[p]].node], quant_,
                       rules_.reg_lambda, rules_.min_samples_leaf, cuts[p], cut_lefts[p]);
        }
    }

    // Both lists hold places in ascending order, so comparing the head of each is enough. With
    // projected 0 and 3 and small 1, place 2 matches neither head and moves no cursor.
    std::size_t next_projected = 0;
    std::size_t next_small = 0;
    ExactThresholdScratch exact;
    for (std::size_t i = 0; i < count; ++i) {
        if (!tested[i]) continue;
        Search& s = searches_[i];
        const BinSums& totals = totals_[nodes[i].node];
        const BinSums* hist = histogram(nodes[i].node).data();
        SplitCandidate sefr;
        BinSums sefr_left;
        if (next_projected < projected.size() && projected[next_projected] == int32_t(i)) {
            sefr = cuts[next_projected];
            sefr_left = cut_lefts[next_projected];
            ++next_projected;
        } else if (next_small < small.size() && small[next_small] == int32_t(i)) {
            sefr = exact_threshold(gathered[next_small], totals, quant_, rules_.reg_lambda,
                                   rules_.min_samples_leaf, exact, sefr_left);
            ++next_small;
        }
        BinSums axis_left;
        SplitCandidate chosen;
        // The axis search is passed as a callback that gets its features from mode_split.
        // axis_left is filled only when it runs, so it is read only for an axis choice.
        const SplitChoice kind = mode_split(
            rules_.split_mode, d_, sefr, draws_.for_node(nodes[i].path, rng),
            [&](const std::vector<int32_t>& features) {
                return hist_axis_search(bins_, hist, totals, quant_, features.data(),
                                        static_cast<int32_t>(features.size()), rules_.reg_lambda,
                                        rules_.min_samples_leaf, axis_left);
            },
            chosen);
        if (kind == SplitChoice::leaf) continue;
        s.found = true;
        s.threshold = chosen.threshold;
        s.gain = chosen.gain;
        if (kind == SplitChoice::sefr) {
            s.feature = -1;
            s.left = sefr_left;
        } else {
            s.feature = chosen.feature;
            s.left = axis_left;
            // An axis split is stored as a hyperplane too, after clearing any SEFR coefficients:
            // feature 2 of four becomes 0, 0, 1, 0.
            std::fill(s.coef.begin(), s.coef.end(), 0.0);
            s.coef[chosen.feature] = 1.0;
        }
        // The coefficients stay in the Search entry, whose storage the next find_splits rewrites.
        out[i] = HostSplit{true, s.coef.data(), s.threshold, s.gain};
    }
}

void ShardedNodes::divide(std::vector<Division>& divisions) {
    // The smaller child's histogram comes with the split, the larger is the parent's minus it.
    // The importances' held terms of an oblique split go with it: the shards sum the rows each
    // moves.
    std::vector<ShardSplit> splits;
    std::vector<int32_t> held_counts;
    std::vector<CreditSample> samples;
    std::vector<int32_t> held_used;
    std::vector<double> held_coef;
    std::vector<double> held_centre;
    held_.resize(divisions.size());
    std::size_t with_hist = 0;
    for (std::size_t i = 0; i < divisions.size(); ++i) {
        const Division& d = divisions[i];
        const Search& s = searches_.at(search_of_.at(d.node.node));
        BinSums right = totals_[d.node.node];
        right.subtract(s.left);
        // On a tie the left child counts as the smaller. With 40 of 100 rows going left, the
        // shards build the left histogram and the right one is derived.
        const int32_t small = s.left.count <= right.count ? d.left : d.left + 1;
        splits.push_back(ShardSplit{s.threshold, d.node.node, s.feature, d.left,
                                    d.children_searched ? small : -1});
        with_hist += d.children_searched ? 1 : 0;
        HeldTerms& held = held_[i];
        held.used.clear();
        if (d.credit) held_terms(bins_, histogram(d.node.node).data(), s.coef.data(), held);
        // A single held term needs no sums from the shards, as it receives the whole gain below. A
        // count of 0 is still pushed, which keeps the lists parallel to the divisions.
        const bool sent = held.used.size() > 1;
        held_counts.push_back(sent ? static_cast<int32_t>(held.used.size()) : 0);
        samples.push_back(credit_sample(totals_[d.node.node], d.node.path));
        if (sent) {
            held_used.insert(held_used.end(), held.used.begin(), held.used.end());
            held_coef.insert(held_coef.end(), held.coef.begin(), held.coef.end());
            held_centre.insert(held_centre.end(), held.centre.begin(), held.centre.end());
        }
    }
    WireWriter split = request(ShardOp::split);
    split.put_vector(splits).put_vector(held_counts).put_vector(samples).put_vector(held_used);
    split.put_vector(held_coef).put_vector(held_centre);
    const std::size_t size = bins_.total_bins();
    std::vector<int64_t> lefts(divisions.size(), 0);
    std::vector<BinSums> small_hists(with_hist * size);
    // Two sums come back for each held term: counts of 3, 0 and 2 make 10 entries, of which the
    // first division reads 0 to 5 and the third 6 to 9.
    std::vector<int64_t> moved(2 * held_used.size(), 0);
    for (const std::string& reply : link_.broadcast(split.take())) {
        WireReader in(reply);
        const std::vector<int64_t> part = in.get_vector<int64_t>();
        if (part.size() != lefts.size()) malformed();
        for (std::size_t i = 0; i < part.size(); ++i) lefts[i] += part[i];
        add_into(small_hists, in.get_vector<BinSums>());
        const std::vector<int64_t> moved_part = in.get_vector<int64_t>();
        if (moved_part.size() != moved.size()) malformed();
        for (std::size_t i = 0; i < moved.size(); ++i) moved[i] += moved_part[i];
        in.finish();
    }

    std::size_t ids = totals_.size();
    // The children are d.left and d.left + 1, so a left id of 5 needs room for 7 nodes.
    for (const Division& d : divisions) ids = std::max<std::size_t>(ids, std::size_t(d.left) + 2);
    totals_.resize(ids);
    hists_.resize(ids);
    search_of_.resize(ids, -1);
    std::size_t next_hist = 0;
    std::size_t next_moved = 0;
    for (std::size_t i = 0; i < divisions.size(); ++i) {
        Division& d = divisions[i];
        const int32_t node = d.node.node;
        const Search& s = searches_[search_of_[node]];
        const BinSums* small_hist = small_hists.data() + next_hist * size;
        // Both cursors move on before the test of kept, because the shards' reply has a share for
        // a rejected division as well and the next one would otherwise read it.
        next_hist += d.children_searched ? 1 : 0;
        const HeldTerms& held = held_[i];
        const std::size_t moved_at = next_moved;
        next_moved += 2 * std::size_t(held_counts[i]);
        // Judged on the left counts the shards report from their partition. A rejected split
        // records no child totals and frees the node's histogram.
        d.kept = children_kept(rules_, lefts[i], d.count);
        if (!d.kept) {
            drop(node);
            continue;
        }
        // The partition is the split's comparison, so its sums are the (settled) scan's.
        BinSums right = totals_[node];
        right.subtract(s.left);
        totals_[d.left] = s.left;
        totals_[d.left + 1] = right;
        if (held_counts[i] > 0) {
            const std::vector<int64_t> own(moved.begin() + moved_at,
                                           moved.begin() + next_moved);
            credit_held_terms(s.gain, totals_[node], s.left, own, samples[i], quant_,
                              rules_.reg_lambda, held, *d.credit);
        } else if (d.credit && !held.used.empty()) {
            (*d.credit)[held.used[0]] += s.gain;
        }
        if (d.children_searched) {
            const int32_t small = splits[i].histogram_of;
            const int32_t large = small == d.left ? d.left + 1 : d.left;
            // The parent's storage passes to the larger child and is reduced in place, without a
            // copy: a bin with 100 rows, 30 of them in the smaller child, keeps 70.
            hists_[large] = std::move(hists_[node]);
            std::vector<BinSums>& parent = hists_[large];
            for (std::size_t b = 0; b < size; ++b) parent[b].subtract(small_hist[b]);
            hists_[small].assign(small_hist, small_hist + size);
        }
        drop(node);
    }
}

}  // namespace vantrel
