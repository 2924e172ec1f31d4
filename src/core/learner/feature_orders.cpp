#include "feature_orders.h"

#include <cstddef>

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

FeatureOrders::FeatureOrders(const double* X, int32_t n, int32_t d)
    : X_(X),
      n_(n),
      d_(d),
      fit_(std::size_t(n) * std::size_t(d)),
      keys_(n) {
    for (int32_t j = 0; j < d; ++j) {
        for (int32_t i = 0; i < n; ++i) keys_[i] = X[std::ptrdiff_t(i) * d + j];
        stable_order(keys_.data(), n, fit_.data() + std::size_t(j) * n, radix_);
    }
    // Only a tree over drawn rows sorts again, and over fewer rows: the fit's sort buffers
    // (40 bytes per row) are not kept through the fit.
    keys_ = std::vector<double>();
    radix_ = RadixScratch();
}

SortedRows FeatureOrders::root(const std::vector<int32_t>& rows) {
    const std::size_t m = rows.size();
    tree_stride_ = m;
    if (tree_.size() < m * std::size_t(d_)) tree_.resize(m * std::size_t(d_));
    if (tmp_.size() < m) tmp_.resize(m);
    if (is_all_rows(rows, n_)) return SortedRows{fit_.data(), std::size_t(n_), 0};

    // A stable sort by value in the tree's own row order puts equal values in that order.
    if (keys_.size() < m) keys_.resize(m);
    if (order_.size() < m) order_.resize(m);
    for (int32_t j = 0; j < d_; ++j) {
        for (std::size_t k = 0; k < m; ++k) keys_[k] = X_[std::ptrdiff_t(rows[k]) * d_ + j];
        stable_order(keys_.data(), static_cast<int32_t>(m), order_.data(), radix_);
        int32_t* sorted = tree_.data() + std::size_t(j) * m;
        for (std::size_t k = 0; k < m; ++k) sorted[k] = rows[order_[k]];
    }
    return SortedRows{tree_.data(), m, 0};
}

std::pair<SortedRows, SortedRows> FeatureOrders::split(const SortedRows& node, int32_t n,
                                                       int32_t n_left,
                                                       const uint8_t* goes_left) {
    const SortedRows left{tree_.data(), tree_stride_, node.start};
    for (int32_t j = 0; j < d_; ++j) {
        stable_partition(node.feature(j), tree_.data() + std::size_t(j) * tree_stride_ + node.start,
                         n, tmp_.data(),
                         [goes_left](int32_t, int32_t row) { return goes_left[row] != 0; });
    }
    return {left, SortedRows{tree_.data(), tree_stride_, node.start + std::size_t(n_left)}};
}

}  // namespace vantrel
