/*
 * Reduces a regressor or a classifier to one ForestSum, so that scoring code need not tell the
 * model kinds apart. The same ForestSum then gives the starting scores and the number of trees to
 * apply.
 */
#include "forest_sum.h"

#include <algorithm>
#include <stdexcept>

namespace vantrel {

ForestSum forest_sum(const RegressorModel& model) {
    return ForestSum{{model.base_score}, model.learning_rate, 1, 1};
}

ForestSum two_class_sum(const ClassifierModel& model) {
    return ForestSum{{model.base_scores[0]}, model.learning_rate, 1, 1};
}

ForestSum multi_class_sum(const ClassifierModel& model) {
    const int32_t K = model.n_classes > 0 ? model.n_classes : 0;
    // per_iteration stays at least 1 even when K is 0, because trees_used divides by it; columns
    // keeps the 0.
    return ForestSum{std::vector<double>(model.base_scores.begin(), model.base_scores.begin() + K),
                     model.learning_rate * model.tree_scale, K, std::size_t(K > 0 ? K : 1)};
}

ForestSum forest_sum(const ClassifierModel& model) {
    return model.n_classes == 2 ? two_class_sum(model) : multi_class_sum(model);
}

std::vector<double> start_scores(const ForestSum& sum, int32_t n) {
    if (n < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    std::vector<double> scores;
    scores.reserve(std::size_t(n) * sum.base.size());
    for (int32_t i = 0; i < n; ++i) scores.insert(scores.end(), sum.base.begin(), sum.base.end());
    return scores;
}

std::size_t trees_used(const ForestSum& sum, std::size_t stored, int32_t n_iterations) {
    if (n_iterations < 0) throw std::invalid_argument("n_iterations must be non-negative");
    // Whole division drops a trailing incomplete iteration: 10 stored trees at 3 per iteration,
    // with n_iterations 5, give min(3, 5) * 3 = 9.
    const std::size_t iterations = stored / sum.per_iteration;
    return std::min(iterations, std::size_t(n_iterations)) * sum.per_iteration;
}

}  // namespace vantrel
