// Ctrl-C during a long call: the polls the estimator methods hand to the core.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>

#include "core/call_hooks.h"

namespace vantrel::bindings {

// Runs the handlers of pending signals; raises what they raise (KeyboardInterrupt for Ctrl-C).
inline void check_signals() {
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

// A prediction reads the estimator's model in place, so a signal handler that refits the
// same estimator would pull the trees from under it; the prediction fails instead.
template <class Core>
Poll prediction_poll(const Core& est) {
    return [&est, generation = est.generation] {
        check_signals();
        if (est.generation != generation) {
            throw std::runtime_error("Model was refitted during prediction");
        }
    };
}

}  // namespace vantrel::bindings
