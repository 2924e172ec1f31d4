"""Caller code that runs inside fit or predict (array conversions, other threads while a
conversion waits, signal handlers) can neither corrupt memory nor mix two fits. The suite also
runs this file against a module built with AddressSanitizer."""

import signal
import threading

import numpy as np
import pytest

import _vantrel_core as vc


def problem(n=300, d=4, classes=3, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    y = (np.arange(n) % classes).astype(np.int64)
    return X, y


class ConvertsAfter:
    """An array-like whose conversion to an array first runs `action`."""

    def __init__(self, array, action):
        self.array = array
        self.action = action

    def __array__(self, dtype=None, copy=None):
        self.action()
        return np.asarray(self.array, dtype=dtype)


def reference_bytes(X, y, **kwargs):
    est = vc.VantrelClassifierCore(n_estimators=5, split_mode="hybrid")
    est.fit(X, y.copy(), **kwargs)
    return est.to_bytes(), est.validation_loss


def set_label(y, value):
    def action():
        y[0] = value
    return action


def set_label_from_thread(y, value):
    """Another thread changes the label while this conversion waits for it (join releases
    the interpreter lock)."""
    def action():
        worker = threading.Thread(target=set_label(y, value))
        worker.start()
        worker.join()
    return action


# Which argument's conversion runs the caller code, and how that code changes the labels.
VARIANTS = [
    ("X_val", set_label),
    ("y_val_idx", set_label),
    ("sample_weight", set_label),
    ("X_val", set_label_from_thread),
]


@pytest.mark.parametrize("label", [1000, 10**8, -5])
@pytest.mark.parametrize("argument,change", VARIANTS, ids=lambda v: getattr(v, "__name__", v))
def test_labels_changed_during_a_conversion_do_not_reach_training(argument, change, label):
    X, y = problem()
    X_val, y_val = X[:50].copy(), y[:50].copy()
    weights = np.ones(len(y))
    validation = dict(X_val=X_val, y_val_idx=y_val)
    expected = reference_bytes(X, y, sample_weight=weights, **validation)

    # The training labels (C-contiguous int64, so readable in place) change after their check.
    kwargs = dict(sample_weight=weights, **validation)
    kwargs[argument] = ConvertsAfter(kwargs[argument], change(y, label))
    est = vc.VantrelClassifierCore(n_estimators=5, split_mode="hybrid")
    est.fit(X, y, **kwargs)
    assert y[0] == label  # the caller's array did change
    assert (est.to_bytes(), est.validation_loss) == expected


def test_nested_fit_of_the_same_estimator_leaves_the_outer_model():
    X, y = problem()
    X_other, y_other = problem(n=80, d=7, classes=5, seed=3)
    est = vc.VantrelClassifierCore(n_estimators=4)
    kwargs = dict(X_val=X[:40], y_val_idx=y[:40])
    outer = vc.VantrelClassifierCore(n_estimators=4)
    outer.fit(X, y, **kwargs)

    kwargs["X_val"] = ConvertsAfter(X[:40], lambda: est.fit(X_other, y_other))
    est.fit(X, y, **kwargs)
    assert est.to_bytes() == outer.to_bytes()
    assert (est.n_classes, est.n_features_in) == (3, 4)
    assert est.validation_loss == outer.validation_loss


@pytest.fixture
def alarm():
    """Runs a handler on SIGALRM after `delay` seconds; restores the previous handler."""
    previous = signal.getsignal(signal.SIGALRM)

    def start(handler, delay):
        signal.signal(signal.SIGALRM, lambda *_: handler())
        signal.setitimer(signal.ITIMER_REAL, delay)

    yield start
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


def long_fit_arguments():
    X, y = problem(n=4000, d=8)
    return X, y, dict(X_val=X[:500].copy(), y_val_idx=y[:500].copy(), time_limit=1.0)


def test_signal_handler_that_changes_labels_during_training(alarm):
    X, y, kwargs = long_fit_arguments()
    est = vc.VantrelClassifierCore(n_estimators=10**6, max_depth=2)

    def change():
        y[:] = 10**8
        kwargs["y_val_idx"][:] = -10**8

    alarm(change, 0.05)
    est.fit(X, y, **kwargs)
    assert est.fitted and est.n_classes == 3 and est.best_iteration > 0
    assert np.all(np.isfinite(est.validation_loss))


def test_signal_handler_that_refits_during_training_leaves_the_interrupted_fit_intact(alarm):
    X, y, kwargs = long_fit_arguments()
    est = vc.VantrelClassifierCore(n_estimators=10**6, max_depth=2)
    X_small, y_small = problem(n=60, d=2, classes=2)
    alarm(lambda: est.fit(X_small, y_small, time_limit=0.01), 0.05)
    est.fit(X, y, **kwargs)
    assert (est.n_classes, est.n_features_in) == (3, 8)
    assert est.predict_proba(X[:3]).shape == (3, 3)


def many_stumps_regressor(trees=3000):
    """A long prediction: many stumps, fitted quickly on a small problem."""
    rng = np.random.default_rng(1)
    X = rng.normal(size=(40, 2))
    est = vc.VantrelRegressorCore(n_estimators=trees, max_depth=1, min_samples_leaf=1)
    est.fit(X, X[:, 0] + rng.normal(size=40))
    return est


def test_refit_from_a_signal_handler_during_prediction_fails_the_prediction(alarm):
    est = many_stumps_regressor()
    X_big = np.random.default_rng(2).normal(size=(200_000, 2))
    alarm(lambda: est.fit(np.zeros((30, 5)), np.arange(30.0)), 0.05)
    with pytest.raises(RuntimeError, match="Model was refitted during prediction"):
        est.predict(X_big)
    assert est.n_features_in == 5 and est.predict(np.zeros((2, 5))).shape == (2,)
