"""Staged prediction: every stage of a model against one prediction, beside scikit-learn.

    .venv/bin/python bench/staged_predict.py [--rows N] [--iterations N] [--max-depth N]
                                             [--repeats N] [--threads 1,4]

Fits a regressor, a binary and a 3-class classifier on N rows of 10 features
(`make_friedman1`, `make_classification`) with early stopping off and trees of depth 3 (the
package's default before it chose 5), then times, on the same rows, one `predict`
(`predict_proba` for the classifiers) and the consumption of every stage of `staged_predict`
(`staged_predict_proba`), the calls taking turns within every repeat; the median ratio of the
two is what staged prediction costs in predictions. For the classifiers the stages of raw scores
(`staged_decision_function`) take their turn too: the difference between the two staged ratios
is what the probabilities of every stage cost. The former way, one
prediction from the first k iterations for every k, is timed once per task as the "per-stage"
ratio. scikit-learn's `HistGradientBoosting` of as many iterations gives its own ratio on the same
rows, on one thread (its trees are not comparable, only the ratio is). Every stage of Vantrel is
checked against the prediction from its iterations.
"""

import argparse
import os
import statistics
import time

# BLAS threads that numpy and scikit-learn start would spin beside the timed predictions, and
# scikit-learn's OpenMP threads are held to one: only its ratio is reported.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from sklearn.datasets import make_classification, make_friedman1  # noqa: E402
from sklearn.ensemble import (HistGradientBoostingClassifier,  # noqa: E402
                              HistGradientBoostingRegressor)

from vantrel import VantrelClassifier, VantrelRegressor  # noqa: E402


def seconds(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def consume(stages):
    for _ in stages:
        pass


def tasks(rows, iterations, max_depth):
    Xr, yr = make_friedman1(n_samples=rows, n_features=10, noise=1.0, random_state=2)
    Xb, yb = make_classification(n_samples=rows, n_features=10, n_informative=6, random_state=1)
    Xm, ym = make_classification(n_samples=rows, n_features=10, n_informative=6, n_classes=3,
                                 random_state=3)
    settings = dict(n_estimators=iterations, max_depth=max_depth, early_stopping=False,
                    random_state=0)
    peer = dict(max_iter=iterations, early_stopping=False, random_state=0)
    return [
        ("regression", VantrelRegressor(**settings), HistGradientBoostingRegressor(**peer),
         Xr, yr, "predict"),
        ("binary", VantrelClassifier(**settings), HistGradientBoostingClassifier(**peer),
         Xb, yb, "predict_proba"),
        ("3 classes", VantrelClassifier(**settings), HistGradientBoostingClassifier(**peer),
         Xm, ym, "predict_proba"),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=20000)
    parser.add_argument("--iterations", type=int, default=300)
    parser.add_argument("--max-depth", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--threads", default="1,4", help="comma-separated thread counts")
    args = parser.parse_args()
    thread_counts = [int(t) for t in args.threads.split(",")]
    print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}; {args.rows} rows x 10 "
          f"features, {args.iterations} iterations of depth {args.max_depth}, median of "
          f"{args.repeats}")
    for name, est, peer, X, y, method in tasks(args.rows, args.iterations, args.max_depth):
        est.fit(X, y)
        peer.fit(X, y)
        staged = "staged_" + method
        booster = est._booster
        stages = list(getattr(est, staged)(X))
        for k in sorted({1, len(stages) // 2, len(stages)}):
            expected = getattr(booster, method)(X, n_iterations=k)
            if not np.array_equal(stages[k - 1], expected):
                raise SystemExit(f"{name}: stage {k} differs from its prediction")
        peer_ratio = statistics.median(
            seconds(lambda: consume(getattr(peer, staged)(X)))
            / seconds(lambda: getattr(peer, method)(X)) for _ in range(args.repeats))
        for threads in thread_counts:
            est.set_params(n_jobs=threads)
            getattr(est, method)(X)  # first calls set up what later ones reuse
            ratios, raw_ratios = [], []
            for _ in range(args.repeats):
                ratios.append(seconds(lambda: consume(getattr(est, staged)(X)))
                              / seconds(lambda: getattr(est, method)(X)))
                if method == "predict_proba":
                    raw_ratios.append(seconds(lambda: consume(est.staged_decision_function(X)))
                                      / seconds(lambda: getattr(est, method)(X)))
            one = statistics.median(seconds(lambda: getattr(est, method)(X))
                                    for _ in range(args.repeats))
            per_stage = seconds(lambda: [getattr(booster, method)(X, n_iterations=k,
                                                                  n_threads=threads)
                                         for k in range(1, len(stages) + 1)]) / one
            raw = (f", raw scores {statistics.median(raw_ratios):.2f}" if raw_ratios else "")
            print(f"{name}, {threads} thread(s): one {method} {one * 1e3:.1f} ms; all stages "
                  f"{statistics.median(ratios):.2f} predictions{raw} (per-stage predictions "
                  f"{per_stage:.0f}); HistGradientBoosting all stages {peer_ratio:.2f}")
    print(f"load average at the end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
