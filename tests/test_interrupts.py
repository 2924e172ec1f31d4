"""Ctrl-C during a long fit or prediction raises KeyboardInterrupt promptly and leaves the
estimator as it was. Each case runs in a child process that receives a real SIGINT."""

import json
import signal
import subprocess
import sys
import time

import pytest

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
    before = (est.to_bytes(), est.validation_loss, est.best_iteration, est.fitted)
    call = lambda: est.fit(X, y)
    state = lambda: (est.to_bytes(), est.validation_loss, est.best_iteration, est.fitted)
else:
    X = rng.normal(size=(40, 2))
    if kind == "classifier":
        est = vc.VantrelClassifierCore(n_estimators=1000, max_depth=1, min_samples_leaf=1)
        est.fit(X, np.arange(40) % 3)
    else:
        est = vc.VantrelRegressorCore(n_estimators=3000, max_depth=1, min_samples_leaf=1)
        est.fit(X, X[:, 0] + rng.normal(size=40))
    big = rng.normal(size=(2_000_000, 2))
    call = lambda: getattr(est, method)(big)
    state = lambda: getattr(est, method)(X).tobytes()
    before = state()
print("ready", flush=True)
try:
    call()
    print(json.dumps({"interrupted": False}))
except KeyboardInterrupt:
    print(json.dumps({"interrupted": True, "intact": state() == before}))
"""

CASES = [("regressor", "fit"), ("classifier", "fit"), ("regressor", "predict"),
         ("classifier", "predict_proba"), ("classifier", "decision_function")]


@pytest.mark.parametrize("kind,method", CASES)
def test_ctrl_c_interrupts_promptly_and_keeps_the_estimator(kind, method):
    child = subprocess.Popen([sys.executable, "-c", CHILD, kind, method],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.5)  # well into the call
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=120)
        reaction = time.monotonic() - sent
    finally:
        child.kill()
    assert json.loads(out) == {"interrupted": True, "intact": True}
    # A generous bound: this checks that the signal is seen during the call, not its speed.
    assert reaction < 2.0
