// Rows sorted by each feature, sorted once per fit and carried down every tree: a split
// divides each feature's sorted rows of the node between its children, keeping their order,
// so every node scans its rows in sorted order without sorting.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "radix_order.h"
#include "sorted_rows.h"

namespace vantrel {

class FeatureOrders {
public:
    // Sorts the n rows of X (row-major, d features) by each feature: ascending, equal
    // values in row order, not-a-number values last. Its sorts and divisions run on the
    // pool, which must outlive it.
    FeatureOrders(const double* X, int32_t n, int32_t d, ThreadPool& pool);

    // The root of a tree over rows, ties in the order of rows. All rows in row order use
    // the orders of the fit; any other list is sorted afresh, by value and then position.
    SortedRows root(const std::vector<int32_t>& rows);

    // Divides node's n sorted rows of every feature, the first n_left of the node's rows
    // being those with goes_left[row] set; returns the two children.
    std::pair<SortedRows, SortedRows> split(const SortedRows& node, int32_t n, int32_t n_left,
                                            const uint8_t* goes_left);

private:
    // The positions of the m rows (all rows in order when rows is null) sorted by feature j.
    void sort_feature(const int32_t* rows, int32_t m, int32_t j, int32_t* positions);

    const double* X_;
    ThreadPool& pool_;
    int32_t n_;
    int32_t d_;
    std::vector<int32_t> fit_;     // d blocks of n rows
    std::vector<int32_t> tree_;  // d blocks of the current tree's row count
    std::size_t tree_stride_ = 0;
    std::vector<int32_t> tmp_;  // a node's rows per group of features divided at once
    std::vector<double> keys_;
    std::vector<int32_t> order_;
    RadixScratch radix_;
};

}  // namespace vantrel
