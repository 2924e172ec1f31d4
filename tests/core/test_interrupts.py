"""Ctrl-C during a long fit or prediction raises KeyboardInterrupt promptly and leaves the
estimator as it was, in _vantrel_core and in the vantrel package. Each case runs in a child
process that receives a real SIGINT; the child notes when the exception reached it, on the
clock the parent read when it sent the signal, so the time the child takes to exit is not
counted."""

import json
import signal
import subprocess
import sys
import time

import pytest

# The end of every child script: it says it is ready, makes the long call, and reports whether
# the call was interrupted, when, and whether the estimator's state is what it was before.
# Python leaves SIGINT ignored when it starts with it ignored, as under a shell's background
# job, so the child sets the handler Ctrl-C normally meets.
REPORT = r"""
import signal, time
signal.signal(signal.SIGINT, signal.default_int_handler)
print("ready", flush=True)
try:
    call()
    print(json.dumps({"interrupted": False}))
except KeyboardInterrupt:
    caught = time.monotonic()
    print(json.dumps({"interrupted": True, "intact": state() == before, "caught": caught}))
"""

# Seconds from the signal to the exception. Generous for a machine under load: the engine
# checks for signals every 50 ms; every call would run far longer than this after the signal
# if the signal were only seen when it returned.
REACTION = 2.0

CHILD = r"""
import json, sys
import numpy as np
import _vantrel_core as vc

kind, method = sys.argv[1:]
rng = np.random.default_rng(0)
if method == "fit":
    X = rng.normal(size=(20000, 10))
    y = (X[:, 0] > 0).astype(np.int64) if kind == "classifier" else X[:, 0] + rng.normal(size=20000)
    cls = vc.VantrelClassifierCore if kind == "classifier" else vc.VantrelRegressorCore
    # Without interruption this fit would run for hours.
    est = cls(n_estimators=10**7)
    val = "y_val_idx" if kind == "classifier" else "y_val"
    est.fit(X[:300], y[:300], X_val=X[:50], **{val: y[:50]}, time_limit=0.05)
    call = lambda: est.fit(X, y)
    state = lambda: (est.to_bytes(), est.validation_loss, est.best_iteration, est.fitted)
else:
    X = rng.normal(size=(40, 2))
    # Tens of seconds of prediction.
    if kind == "classifier":
        est = vc.VantrelClassifierCore(n_estimators=7000, max_depth=1, min_samples_leaf=1)
        est.fit(X, np.arange(40) % 3)
    else:
        est = vc.VantrelRegressorCore(n_estimators=20000, max_depth=1, min_samples_leaf=1)
        est.fit(X, X[:, 0] + rng.normal(size=40))
    big = rng.normal(size=(2_000_000, 2))
    call = lambda: getattr(est, method)(big)
    state = lambda: getattr(est, method)(X).tobytes()
before = state()
""" + REPORT

CASES = [("regressor", "fit"), ("classifier", "fit"), ("regressor", "predict"),
         ("classifier", "predict_proba"), ("classifier", "decision_function")]


def interrupted(script, *args):
    """Runs `script` in a child process and sends it SIGINT 0.5 s after it says it is ready;
    returns the child's JSON verdict and the seconds from the signal to the exception in it
    (time.monotonic is the system's monotonic clock, the same in both processes)."""
    child = subprocess.Popen([sys.executable, "-c", script, *args],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.5)  # well into the call
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=300)
    finally:
        child.kill()
    verdict = json.loads(out)
    return verdict, verdict.pop("caught", float("inf")) - sent


@pytest.mark.parametrize("kind,method", CASES)
def test_ctrl_c_interrupts_promptly_and_keeps_the_estimator(kind, method):
    verdict, reaction = interrupted(CHILD, kind, method)
    assert verdict == {"interrupted": True, "intact": True}
    assert reaction < REACTION


PACKAGE_CHILD = r"""
import json, sys
import numpy as np
from vantrel import VantrelClassifier, VantrelRegressor

kind, method, n_jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
cls = VantrelClassifier if kind == "classifier" else VantrelRegressor
rng = np.random.default_rng(0)
if method == "fit":
    X = rng.normal(size=(20000, 10))
    y = (X[:, 0] > 0).astype(np.int64) if kind == "classifier" else X[:, 0] + rng.normal(size=20000)
    est = cls(n_estimators=20, random_state=0, n_jobs=n_jobs).fit(X[:300, :8], y[:300])
    # Without interruption this fit would run for hours; it has other columns and labels.
    labels = np.array(["a", "b"])[y] if kind == "classifier" else y
    call = lambda: est.set_params(n_estimators=10**7, early_stopping=False).fit(X, labels)
    state = lambda: (est._booster.to_bytes(), est.n_iter_, est.n_features_in_,
                     est.feature_importances_.tolist(), list(getattr(est, "classes_", [])))
else:
    X = rng.normal(size=(40, 2))
    # Enough trees that four threads on an idle machine predict for several seconds.
    est = cls(n_estimators=20000, max_depth=1, min_samples_leaf=1, early_stopping=False,
              random_state=0, n_jobs=n_jobs)
    est.fit(X, np.arange(40) % 3 if kind == "classifier" else X[:, 0])
    big = rng.normal(size=(2_000_000, 2))
    call = lambda: getattr(est, method)(big)
    state = lambda: getattr(est, method)(X).tobytes()
before = state()
""" + REPORT

# (kind, method, n_jobs): with several threads only the calling one checks for signals.
PACKAGE_CASES = [("regressor", "fit", 1), ("classifier", "fit", 1), ("regressor", "predict", 1),
                 ("classifier", "predict_proba", 1), ("classifier", "fit", 4),
                 ("regressor", "predict", 4)]


@pytest.mark.parametrize("kind,method,n_jobs", PACKAGE_CASES)
def test_ctrl_c_interrupts_the_package_engine_promptly(kind, method, n_jobs):
    """The engine runs without the interpreter lock and checks for signals every 50 ms."""
    verdict, reaction = interrupted(PACKAGE_CHILD, kind, method, str(n_jobs))
    assert verdict == {"interrupted": True, "intact": True}
    assert reaction < REACTION
