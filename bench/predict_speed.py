"""Prediction and fit seconds of a default 100-tree model on 20 synthetic features.

    .venv/bin/python bench/predict_speed.py [--train-rows N] [--rows N] [--repeats N]

Fits one binary classifier (`make_classification`) and one regressor (`make_friedman1`) with
the default `hybrid_sampled` trees of depth 3, then times prediction of N rows (the held-out
rows tiled) and reports the median seconds scaled to one million rows. Single-threaded, like
everything in this module.
"""

import argparse
import statistics
import time

import numpy as np
from sklearn.datasets import make_classification, make_friedman1

from _vantrel_core import VantrelClassifierCore, VantrelRegressorCore


def timed(call, repeats):
    seconds = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        seconds.append(time.perf_counter() - start)
    return statistics.median(seconds)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--train-rows", type=int, default=20000)
    parser.add_argument("--rows", type=int, default=200000, help="rows per timed prediction")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    n = args.train_rows
    Xc, yc = make_classification(n_samples=n + 5000, n_features=20, n_informative=10,
                                 n_redundant=5, random_state=1)
    Xr, yr = make_friedman1(n_samples=n + 5000, n_features=20, noise=1.0, random_state=2)
    tasks = [
        ("binary", VantrelClassifierCore(), Xc, yc.astype(np.int64), "predict_proba"),
        ("regression", VantrelRegressorCore(), Xr, yr, "predict"),
    ]
    for name, est, X, y, method in tasks:
        fit_s = timed(lambda: est.fit(X[:n], y[:n]), 1)
        held_out = X[n:]
        reps = -(-args.rows // len(held_out))
        X_pred = np.ascontiguousarray(np.tile(held_out, (reps, 1))[: args.rows])
        predict = getattr(est, method)
        predict(X_pred[:1000])
        pred_s = timed(lambda: predict(X_pred), args.repeats)
        print(f"{name}: fit {fit_s:.2f} s on {n} rows; {method} "
              f"{pred_s * 1e6 / args.rows:.2f} s per 1M rows")


if __name__ == "__main__":
    main()
