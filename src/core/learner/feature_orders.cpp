#include "feature_orders.h"

#include <cstddef>

#include "core/threads/grains.h"
#include "stable_partition.h"

namespace vantrel {

namespace {

bool is_all_rows(const std::vector<int32_t>& rows, int32_t n) {
    if (rows.size() != std::size_t(n)) return false;
    for (int32_t i = 0; i < n; ++i) {
        if (rows[i] != i) return false;
    }
    return true;
}

}  // namespace

FeatureOrders::FeatureOrders(const double* X, int32_t n, int32_t d, ThreadPool& pool)
    : X_(X),
      pool_(pool),
      n_(n),
      d_(d),
      fit_(std::size_t(n) * std::size_t(d)),
      keys_(n) {
    for (int32_t j = 0; j < d; ++j) sort_feature(nullptr, n, j, fit_.data() + std::size_t(j) * n);
    // Only a tree over drawn rows sorts again, and over fewer rows: the fit's sort buffers
    // (40 bytes per row) are not kept through the fit.
    keys_ = std::vector<double>();
    radix_ = RadixScratch();
}

void FeatureOrders::sort_feature(const int32_t* rows, int32_t m, int32_t j, int32_t* positions) {
    parallel_for(pool_, m, kIndexGrain, [&](int64_t b, int64_t e) {
        for (int64_t k = b; k < e; ++k) {
            const std::ptrdiff_t row = rows ? rows[k] : k;
            keys_[k] = X_[row * d_ + j];
        }
    });
    stable_order(keys_.data(), m, positions, radix_, pool_);
}

SortedRows FeatureOrders::root(const std::vector<int32_t>& rows) {
    const std::size_t m = rows.size();
    tree_stride_ = m;
    if (tree_.size() < m * std::size_t(d_)) tree_.resize(m * std::size_t(d_));
    if (is_all_rows(rows, n_)) return SortedRows{fit_.data(), std::size_t(n_), 0};

    // A stable sort by value in the tree's own row order puts equal values in that order.
    if (keys_.size() < m) keys_.resize(m);
    if (order_.size() < m) order_.resize(m);
    for (int32_t j = 0; j < d_; ++j) {
        sort_feature(rows.data(), static_cast<int32_t>(m), j, order_.data());
        int32_t* sorted = tree_.data() + std::size_t(j) * m;
        parallel_for(pool_, m, kIndexGrain, [&](int64_t b, int64_t e) {
            for (int64_t k = b; k < e; ++k) sorted[k] = rows[order_[k]];
        });
    }
    return SortedRows{tree_.data(), m, 0};
}

std::pair<SortedRows, SortedRows> FeatureOrders::split(const SortedRows& node, int32_t n,
                                                       int32_t n_left,
                                                       const uint8_t* goes_left) {
    // Each feature is divided in one pass by one thread, which keeps its rows in that
    // thread's cache; the groups of features each have their own buffer.
    const Chunks groups(d_, 1, n >= kIndexGrain ? pool_.size() : 1);
    if (tmp_.size() < std::size_t(groups.count) * std::size_t(n)) {
        tmp_.resize(std::size_t(groups.count) * std::size_t(n));
    }
    pool_.run(groups.count, [&](int32_t c) {
        int32_t* tmp = tmp_.data() + std::size_t(c) * std::size_t(n);
        for (int64_t j = groups.begin(c); j < groups.end(c); ++j) {
            stable_partition(node.feature(int32_t(j)),
                             tree_.data() + std::size_t(j) * tree_stride_ + node.start, n, tmp,
                             [goes_left](int32_t, int32_t row) { return goes_left[row] != 0; });
        }
    });
    return {SortedRows{tree_.data(), tree_stride_, node.start},
            SortedRows{tree_.data(), tree_stride_, node.start + std::size_t(n_left)}};
}

}  // namespace vantrel
