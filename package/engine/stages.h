// The stages of one prediction for the package's staged methods: an iterator whose every step
// adds one boosting iteration's trees to running scores without the interpreter lock and
// returns that stage's result as a new array.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>

#include "bindings/common/arrays.h"
#include "core/predictor/staged_scores.h"

namespace vantrel::engine {

namespace py = pybind11;

class Stages {
public:
    // The result of a stage from its raw scores; called with the interpreter lock, which it may
    // release while it works on the scores.
    using Finish = std::function<py::object(StagedScores& scores)>;

    // The trees belong to owner and the n rows to X, both kept alive here.
    Stages(py::object owner, const std::vector<Tree>& trees, int32_t n_features, ForestSum sum,
           bindings::F64Array X, int32_t n, int32_t n_threads, Finish finish);

    // The next stage's result; StopIteration after the last, ValueError while another thread
    // is inside this one's step.
    py::object next();

private:
    py::object owner_;
    bindings::F64Array X_;
    StagedScores scores_;
    Finish finish_;
    bool busy_ = false;
};

// Registers the iterator class on the module.
void register_stages(py::module_& m);

}  // namespace vantrel::engine
