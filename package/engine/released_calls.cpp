/*
 * Lets core code that runs without the interpreter lock reach Python for signal checks and the fit
 * callback, and bounds the thread count of such calls.
 */
#include "released_calls.h"

#include <algorithm>

#include "bindings/common/interrupts.h"
#include "core/threads/thread_pool.h"

namespace vantrel::engine {

void SignalCheck::operator()() {
    const auto now = std::chrono::steady_clock::now();
    // Tested before taking the lock, so a frequent poll costs little more than a clock read: one
    // made 20 ms after the last check returns here.
    if (now - last_ < std::chrono::milliseconds(50)) return;
    last_ = now;
    py::gil_scoped_acquire gil;
    bindings::check_signals();
}

Poll released_poll(SignalCheck& signals) {
    return [&signals] { signals(); };
}

FitHooks released_fit_hooks(SignalCheck& signals, const py::object& callback,
                            std::vector<double>& gains) {
    FitHooks hooks;
    hooks.poll = released_poll(signals);
    hooks.feature_gains = &gains;
    if (!callback.is_none()) {
        hooks.after_iteration = [&callback](int32_t iteration, double loss) {
            py::gil_scoped_acquire gil;
            // An identity test: a callback that returns None or 0 lets training go on.
            return callback(iteration, loss).ptr() != Py_False;
        };
    }
    return hooks;
}

int32_t checked_threads(int32_t n_threads) {
    if (n_threads < 1) throw py::value_error("n_threads must be at least 1");
    // A request: threads beyond the CPUs this process may run on would only take turns.
    return std::min(n_threads, usable_cpus());
}

}  // namespace vantrel::engine
