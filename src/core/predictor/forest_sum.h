// How a model's trees add up to its raw scores: where every row's scores start, the factor of
// each tree's output, the column each tree adds to, and the trees of one boosting iteration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/models.h"

namespace vantrel {

struct ForestSum {
    std::vector<double> base;   // every row's scores start as a copy: one per column
    double factor = 1.0;        // tree t adds fma(factor, its output, score of column t % columns)
    int32_t columns = 1;        // no tree is applied when it is 0
    std::size_t per_iteration = 1;  // trees of one boosting iteration
};

// base_score, the learning rate, one column.
ForestSum forest_sum(const RegressorModel& model);
// Of a two-class model: base_scores[0], the learning rate, one column.
ForestSum two_class_sum(const ClassifierModel& model);
// Of any other class count K: the K base scores, learning_rate * tree_scale (one rounding),
// K columns and K trees per iteration (none applied for K of 0 or less).
ForestSum multi_class_sum(const ClassifierModel& model);
// The sum of the classifier's own form, by its class count.
ForestSum forest_sum(const ClassifierModel& model);

// Row-major n x columns scores, each row a copy of base. A negative row count (a count of 2^31
// or more held in 32 bits) fails as an oversized vector would.
std::vector<double> start_scores(const ForestSum& sum, int32_t n);

// Trees whose iteration is among the first n_iterations; negative counts are rejected.
std::size_t trees_used(const ForestSum& sum, std::size_t stored, int32_t n_iterations);

}  // namespace vantrel
