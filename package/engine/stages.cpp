/*
 * Steps a prediction one boosting iteration at a time for Python: scores advance without the
 * interpreter lock, then the result is made from them.
 */
#include "stages.h"

#include <utility>

#include "released_calls.h"

namespace vantrel::engine {

// Members initialise in declaration order: scores_ is given X_'s data pointer, so X_ must stay
// declared before it.
Stages::Stages(py::object owner, const std::vector<Tree>& trees, int32_t n_features,
               ForestSum sum, bindings::F64Array X, int32_t n, int32_t n_threads, Finish finish)
    : owner_(std::move(owner)),
      X_(std::move(X)),
      scores_(trees, n_features, std::move(sum), X_.data(), n, n_threads),
      finish_(std::move(finish)) {}

py::object Stages::next() {
    if (busy_) throw py::value_error("generator already executing");
    // Busy until the stage's result is made, which may release the lock again.
    busy_ = true;
    // Resets the flag on every exit, exceptions included, so an interrupted step does not block
    // later ones.
    struct Busy {
        bool& flag;
        ~Busy() { flag = false; }
    } busy{busy_};
    bool advanced = false;
    {
        py::gil_scoped_release release;
        SignalCheck signals;
        advanced = scores_.next(released_poll(signals));
    }
    if (!advanced) throw py::stop_iteration();
    return finish_(scores_);
}

void register_stages(py::module_& m) {
    py::class_<Stages>(m, "Stages")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &Stages::next);
}

}  // namespace vantrel::engine
