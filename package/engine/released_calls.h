// Hooks of core calls that run without the interpreter lock: they take the lock only for the
// moments Python code runs, so other threads keep running while one trains or predicts.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/call_hooks.h"

namespace vantrel::engine {

namespace py = pybind11;

// Runs pending signal handlers (KeyboardInterrupt for Ctrl-C) at most every 50 ms: often enough
// to react well within a second, rarely enough that threads do not queue for the lock.
class SignalCheck {
public:
    void operator()();

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// The poll of one call, backed by `signals`, which must outlive it.
Poll released_poll(SignalCheck& signals);

// Signal checks through `signals`, the split gains into `gains`, and, unless `callback` is None,
// callback(iteration, validation_loss) after every iteration: False ends training. All three
// arguments must outlive the hooks; none of their Python references is touched without the lock.
FitHooks released_fit_hooks(SignalCheck& signals, const py::object& callback,
                            std::vector<double>& gains);

// n_threads as the thread count of a call, at most the CPUs this process may run on:
// ValueError unless it is at least 1.
int32_t checked_threads(int32_t n_threads);

}  // namespace vantrel::engine
