"""Timing, peak memory and held-out metrics of one library on one data set."""

import ctypes
import gc
import re
import statistics
import time

import numpy as np

PROBABILITY_FLOOR = 1e-15


def _status_kib(field):
    with open("/proc/self/status") as handle:
        return int(re.search(rf"^{field}:\s+(\d+)", handle.read(), re.M).group(1))


def _release_free_heap():
    """Hand freed heap pages back to the kernel so that memory kept by earlier fits does not hide
    this fit's peak (glibc only; elsewhere a no-op)."""
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def _reset_peak_rss():
    """Make the kernel's peak resident size restart from the current size (Linux 4.0+)."""
    try:
        with open("/proc/self/clear_refs", "w") as handle:
            handle.write("5")
        return True
    except OSError:
        return False


def timed_fit(adapter, X, y):
    """Seconds of one fit and the growth of peak resident memory during it, in MiB (None when
    the kernel cannot reset the peak)."""
    gc.collect()
    _release_free_heap()
    can_reset = _reset_peak_rss()
    before = _status_kib("VmRSS")
    start = time.perf_counter()
    adapter.fit(X, y)
    seconds = time.perf_counter() - start
    peak = (_status_kib("VmHWM") - before) / 1024 if can_reset else None
    return seconds, peak


def timed_predict(adapter, X, repeats):
    """Median seconds of `repeats` predictions on X."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        adapter.predict(X)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def prediction_batch(X, min_rows):
    """X repeated row-wise up to at least `min_rows` rows, so that per-row throughput is measured
    rather than per-call overhead."""
    copies = max(1, -(-min_rows // X.shape[0]))
    return np.tile(X, (copies, 1)) if copies > 1 else X


def held_out_metrics(task, y, out):
    """(metric name, value, loss name, value): accuracy and log-loss, or R^2 and MSE."""
    if task == "classification":
        proba = np.clip(out, PROBABILITY_FLOOR, 1.0)
        proba = proba / proba.sum(axis=1, keepdims=True)
        accuracy = float(np.mean(np.argmax(out, axis=1) == y))
        log_loss = float(-np.mean(np.log(proba[np.arange(len(y)), y])))
        return "accuracy", accuracy, "log-loss", log_loss
    mse = float(np.mean((y - out) ** 2))
    r2 = 1.0 - mse / float(np.mean((y - y.mean()) ** 2))
    return "R^2", r2, "MSE", mse
