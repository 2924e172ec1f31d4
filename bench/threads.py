"""Two models fitted from two Python threads against the same two fitted one after the other.

The package's engine trains and predicts without holding the interpreter lock, so two threads
should take clearly less wall time than the sequential pair, with identical models. Prints the
wall times, the speed-up and whether the models (their bytes) and predictions are identical.

    .venv/bin/python bench/threads.py [--rows 50000] [--trees 60] [--repeats 3]
"""

import argparse
import os
import threading
import time

import numpy as np

from vantrel import VantrelClassifier, VantrelRegressor


def make_jobs(rows, trees):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(rows, 20))
    y_class = (X[:, 0] + X[:, 1] * X[:, 2] > 0).astype(np.int64)
    y_value = X[:, 0] - 2.0 * X[:, 3] + rng.normal(size=rows)
    params = dict(n_estimators=trees, max_depth=4, random_state=1, early_stopping=False)
    return [(VantrelClassifier(**params), X, y_class), (VantrelRegressor(**params), X, y_value)]


def train(job):
    est, X, y = job
    est.fit(X, y)
    return est._booster.to_bytes(), est.predict(X)


def sequential(jobs):
    return [train(job) for job in jobs]


def threaded(jobs):
    results = [None] * len(jobs)

    def run(i):
        results[i] = train(jobs[i])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def best_time(run, jobs, repeats):
    times, result = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        result = run(jobs)
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=50_000)
    parser.add_argument("--trees", type=int, default=60)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    jobs = make_jobs(args.rows, args.trees)
    t_seq, seq = best_time(sequential, jobs, args.repeats)
    t_thr, thr = best_time(threaded, jobs, args.repeats)
    identical = all(a[0] == b[0] and np.array_equal(a[1], b[1]) for a, b in zip(seq, thr))
    print(f"{args.rows} rows x 20 features, {args.trees} trees per model, classifier + regressor, "
          f"{len(os.sched_getaffinity(0))} CPUs, best of {args.repeats}")
    print(f"one after the other: {t_seq:.2f} s")
    print(f"two threads:         {t_thr:.2f} s  (speed-up {t_seq / t_thr:.2f}x)")
    print(f"identical models and predictions: {identical}")
    if not identical:
        raise SystemExit("threaded training gave other models")


if __name__ == "__main__":
    main()
