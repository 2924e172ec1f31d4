"""Prediction time of a default 100-tree model against XGBoost and LightGBM.

    .venv/bin/python bench/predict_speed.py [--train-rows N] [--rows N,...] [--repeats N]
                                            [--threads 1,8]

Fits one binary classifier (`make_classification`) and one regressor (`make_friedman1`) on 20
features: Vantrel with its default `hybrid_sampled` trees of depth 3, XGBoost `hist` and LightGBM
with the matched settings of `libraries.py` (100 trees of depth 3, 8 leaves). Then times prediction
of each count of rows (the held-out rows tiled) at each thread count, the libraries taking turns
within every repeat so that a change in the machine's load reaches all of them, and reports the
median seconds scaled to one million rows and, for small predictions, milliseconds per call (a
timed sample repeats a small prediction up to about 100,000 rows' worth). Vantrel predicts through
the package's engine, whose `n_threads` gives the same values for every count (checked here
against the single-threaded core module); thread counts above the machine's CPUs are timed for
Vantrel alone.
"""

import argparse
import os
import statistics
import time

# BLAS threads that numpy and scikit-learn start would spin beside the timed predictions.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from sklearn.datasets import make_classification, make_friedman1  # noqa: E402

import libraries  # noqa: E402
from _vantrel_core import VantrelClassifierCore, VantrelRegressorCore  # noqa: E402
from vantrel import _engine  # noqa: E402

PEERS = ["xgboost-hist", "lightgbm"]


def vantrel_predictor(core, engine_class, method):
    booster = engine_class.from_bytes(core.to_bytes())
    call = getattr(booster, method)

    def predict(X, threads):
        return call(X, n_threads=threads)

    return predict


def peer_predictor(name, task, n_classes, X, y):
    adapter = libraries.make(name, task, n_classes)
    adapter.fit(X, y)

    def predict(X, threads):
        adapter.model.set_params(n_jobs=threads)
        return adapter.predict(X)

    return predict


def seconds(predict, X, threads):
    """Seconds of one call, from enough calls to last about 100,000 rows' worth."""
    calls = max(1, min(1000, 100_000 // len(X)))
    start = time.perf_counter()
    for _ in range(calls):
        predict(X, threads)
    return (time.perf_counter() - start) / calls


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--train-rows", type=int, default=20000)
    parser.add_argument("--rows", default="200000",
                        help="comma-separated rows per timed prediction")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--threads", default="1,8", help="comma-separated thread counts")
    args = parser.parse_args()
    thread_counts = [int(t) for t in args.threads.split(",")]
    row_counts = [int(r) for r in args.rows.split(",")]

    n = args.train_rows
    Xc, yc = make_classification(n_samples=n + 5000, n_features=20, n_informative=10,
                                 n_redundant=5, random_state=1)
    Xr, yr = make_friedman1(n_samples=n + 5000, n_features=20, noise=1.0, random_state=2)
    tasks = [
        ("binary", "classification", VantrelClassifierCore, _engine.Classifier, Xc,
         yc.astype(np.int64), "predict_proba"),
        ("regression", "regression", VantrelRegressorCore, _engine.Regressor, Xr, yr, "predict"),
    ]
    print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}; median of "
          f"{args.repeats}; seconds per 1M rows (milliseconds per call)")
    for name, task, core_class, engine_class, X, y, method in tasks:
        core = core_class()
        start = time.perf_counter()
        core.fit(X[:n], y[:n])
        print(f"{name}: Vantrel fit {time.perf_counter() - start:.2f} s on {n} rows")
        predictors = {"vantrel": vantrel_predictor(core, engine_class, method)}
        for peer in PEERS:
            predictors[peer] = peer_predictor(peer, task, 2, X[:n], y[:n])
        held_out = X[n:]
        for rows in row_counts:
            reps = -(-rows // len(held_out))
            X_pred = np.ascontiguousarray(np.tile(held_out, (reps, 1))[:rows])
            time_rows(name, method, core, predictors, X_pred, thread_counts, args.repeats)
    print(f"load average at the end {os.getloadavg()[0]:.1f}")


def time_rows(name, method, core, predictors, X_pred, thread_counts, repeats):
    rows = len(X_pred)
    expected = getattr(core, method)(X_pred)
    # Thread counts beyond the CPUs are for Vantrel's bound; the peers are not asked.
    libs = {t: [lib for lib in predictors if lib == "vantrel" or t <= os.cpu_count()]
            for t in thread_counts}
    for threads in thread_counts:
        for lib in libs[threads]:
            predictors[lib](X_pred[:1000], threads)  # first calls set up what later ones reuse
        if not np.array_equal(predictors["vantrel"](X_pred, threads), expected):
            raise SystemExit(f"{name}: {threads} threads gave other values than the core")
    times = {(lib, t): [] for t in thread_counts for lib in libs[t]}
    for _ in range(repeats):
        for threads in thread_counts:
            for lib in libs[threads]:
                times[lib, threads].append(seconds(predictors[lib], X_pred, threads))
    for threads in thread_counts:
        medians = {lib: statistics.median(times[lib, threads]) for lib in libs[threads]}
        cells = ", ".join(f"{lib} {s * 1e6 / rows:.3f} ({s * 1e3:.3f} ms)"
                          for lib, s in medians.items())
        ratio = ("" if "xgboost-hist" not in medians else
                 f"; vantrel / xgboost-hist {medians['vantrel'] / medians['xgboost-hist']:.2f}")
        print(f"{name} {method}, {rows} rows, {threads} thread(s): {cells}{ratio}")


if __name__ == "__main__":
    main()
