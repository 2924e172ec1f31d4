"""A fixed set of fits whose models and predictions are pinned by SHA-256 digests in golden.json.

Any change that alters a trained model or a prediction changes a digest and fails
tests/core/test_golden.py. When results change on purpose, regenerate the digests with

    python tests/core/golden_cases.py

review the diff of tests/core/golden.json, and say in the commit message which results changed
and why.
"""

import hashlib
import json
from pathlib import Path

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes, load_digits

import _vantrel_core as vc

GOLDEN_PATH = Path(__file__).with_name("golden.json")
SPLIT_MODES = ["sefr_only", "axis_fallback", "hybrid_sampled", "hybrid"]


def _split(X, y, n_train, n_val):
    """Training, validation and held-out rows from a fixed permutation."""
    order = np.random.default_rng(0).permutation(len(y))
    train, val, test = order[:n_train], order[n_train:n_train + n_val], order[n_train + n_val:]
    return X[train], y[train], X[val], y[val], X[test], y[test]


def _with_nan_and_ties(X):
    """Features rounded to one significant decimal (many tied values) with a missing value in
    every fifth row, in a column that moves with the row."""
    X = np.round(X / np.abs(X).max(axis=0), 1)
    rows = np.arange(0, X.shape[0], 5)
    X[rows, rows % X.shape[1]] = np.nan
    return X


def _data():
    Xd, yd = load_diabetes(return_X_y=True)
    Xb, yb = load_breast_cancer(return_X_y=True)
    Xm, ym = load_digits(return_X_y=True)
    return {
        "diabetes": _split(Xd, yd, 300, 60),
        "cancer": _split(Xb, yb.astype(np.int64), 300, 80),
        "digits": _split(Xm.astype(np.float64), ym.astype(np.int64), 400, 100),
        "diabetes_nan_ties": _split(_with_nan_and_ties(Xd), yd, 300, 60),
        "cancer_nan_ties": _split(_with_nan_and_ties(Xb), yb.astype(np.int64), 300, 80),
    }


def _weights(n):
    return np.random.default_rng(7).uniform(0.2, 3.0, size=n)


def _cases():
    """(name, estimator class, data set, constructor arguments, fit options)."""
    reg, clf = vc.VantrelRegressorCore, vc.VantrelClassifierCore
    cases = []
    for mode in SPLIT_MODES:
        cases += [
            (f"regression-{mode}", reg, "diabetes", dict(n_estimators=12, split_mode=mode), {}),
            (f"binary-{mode}", clf, "cancer", dict(n_estimators=12, split_mode=mode), {}),
            (f"multiclass-{mode}", clf, "digits", dict(n_estimators=4, split_mode=mode), {}),
            (f"regression-nan-ties-{mode}", reg, "diabetes_nan_ties",
             dict(n_estimators=12, split_mode=mode), {}),
            (f"binary-nan-ties-{mode}", clf, "cancer_nan_ties",
             dict(n_estimators=12, split_mode=mode), {}),
        ]
    cases += [
        ("regression-subsample", reg, "diabetes",
         dict(n_estimators=12, subsample=0.6, random_state=11), {}),
        ("binary-subsample", clf, "cancer",
         dict(n_estimators=12, subsample=0.5, random_state=12, split_mode="hybrid"), {}),
        ("multiclass-subsample", clf, "digits",
         dict(n_estimators=4, subsample=0.7, random_state=13), {}),
        ("regression-weights", reg, "diabetes", dict(n_estimators=12), {"weights": True}),
        ("binary-weights", clf, "cancer", dict(n_estimators=12), {"weights": True}),
        ("multiclass-weights", clf, "digits",
         dict(n_estimators=4, split_mode="axis_fallback"), {"weights": True}),
        ("regression-penalty-depth", reg, "diabetes",
         dict(n_estimators=12, max_depth=5, min_samples_leaf=4, min_samples_split=15,
              reg_lambda=2.0, learning_rate=0.3), {}),
        ("regression-early-stopping", reg, "diabetes",
         dict(n_estimators=200, learning_rate=0.5, min_samples_leaf=3), {"stop": 3}),
        ("binary-early-stopping", clf, "cancer",
         dict(n_estimators=200, learning_rate=0.5, min_samples_leaf=3), {"stop": 3}),
        ("multiclass-early-stopping", clf, "digits",
         dict(n_estimators=60, learning_rate=0.8, min_samples_leaf=3), {"stop": 2}),
        ("binary-validation-history", clf, "cancer_nan_ties",
         dict(n_estimators=10, split_mode="hybrid"), {"stop": 0}),
    ]
    return cases


def _sha(array_or_bytes):
    return hashlib.sha256(array_or_bytes).hexdigest()


def _little_endian(array, kind):
    return np.ascontiguousarray(array, dtype=np.dtype(kind).newbyteorder("<")).tobytes()


def fit_case(cls, data, params, options):
    """Fit one case; returns the estimator and its held-out features."""
    X, y, X_val, y_val, X_test, _ = data
    kwargs = {}
    if options.get("weights"):
        kwargs["sample_weight"] = _weights(len(y))
    if "stop" in options:
        kwargs.update(X_val=X_val, early_stopping_rounds=options["stop"])
        kwargs["y_val" if cls is vc.VantrelRegressorCore else "y_val_idx"] = y_val
    est = cls(**params)
    est.fit(X, y, **kwargs)
    return est, X_test


def digests(est, X_test):
    out = {
        "model": _sha(est.to_bytes()),
        "validation_loss": _sha(_little_endian(est.validation_loss, "f8")),
        "predict": _sha(_little_endian(est.predict(X_test),
                                       "i8" if isinstance(est, vc.VantrelClassifierCore) else "f8")),
    }
    if isinstance(est, vc.VantrelClassifierCore):
        out["predict_proba"] = _sha(_little_endian(est.predict_proba(X_test), "f8"))
        out["decision_function"] = _sha(_little_endian(est.decision_function(X_test), "f8"))
    return out


def cases_with_data():
    data = _data()
    return [(name, cls, data[ds], params, options) for name, cls, ds, params, options in _cases()]


def compute_all():
    result = {}
    for name, cls, data, params, options in cases_with_data():
        est, X_test = fit_case(cls, data, params, options)
        result[name] = digests(est, X_test)
    return result


def load_golden():
    return json.loads(GOLDEN_PATH.read_text())


if __name__ == "__main__":
    GOLDEN_PATH.write_text(json.dumps(compute_all(), indent=1, sort_keys=True) + "\n")
    print(f"wrote {GOLDEN_PATH}")
