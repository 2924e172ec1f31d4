"""Batch prediction throughput of vantrel.dask on 2 and 4 local worker processes against
in-process prediction of the same rows.

The rows are drawn on the workers and kept there before timing (as when a cluster has read
them), and one untimed run lets the workers import the package and rebuild the model. A timed
run predicts every block there and brings the probabilities back to the client. The
in-process run predicts the same rows held in one numpy array. Prints rows per second (median of
the repeats) and whether every result equals the in-process one bit for bit.

    .venv/bin/python bench/dask_predict.py [--rows 200000] [--chunk 12500] [--trees 100]
        [--workers 2,4] [--repeats 3]
"""

import argparse
import logging
import os
import statistics
import time

import dask.array as da
import numpy as np
from distributed import Client, LocalCluster, wait

import vantrel.dask
from vantrel import VantrelClassifier

FEATURES = 20


def fitted_model(trees):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(10_000, FEATURES))
    y = (X[:, 0] + X[:, 1] * X[:, 2] - X[:, 3] > 0).astype(np.int64)
    return VantrelClassifier(n_estimators=trees, max_depth=4, early_stopping=False,
                             random_state=0).fit(X, y)


def median_seconds(run, repeats):
    times, result = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--chunk", type=int, default=12_500)
    parser.add_argument("--trees", type=int, default=100)
    parser.add_argument("--workers", default="2,4")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    model = fitted_model(args.trees)
    # Blocks drawn from per-block seeds: the same rows whether drawn here or on the workers.
    rows = da.random.default_rng(1).normal(size=(args.rows, FEATURES),
                                           chunks=(args.chunk, FEATURES))
    X = rows.compute(scheduler="sync")
    print(f"{args.rows:,} rows x {FEATURES} features, blocks of {args.chunk:,} rows; "
          f"classifier of {args.trees} trees, depth 4; {os.cpu_count()} cores")
    seconds, expected = median_seconds(lambda: model.predict_proba(X), args.repeats)
    base = args.rows / seconds
    print(f"{'in process':>22}: {base:>12,.0f} rows/s  ({seconds:.2f} s)")
    for n in (int(w) for w in args.workers.split(",")):
        # Quiet: closing a cluster logs the workers' lost heartbeats.
        with LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                          dashboard_address=None, silence_logs=logging.CRITICAL) as cluster, \
                Client(cluster):
            dX = rows.persist()
            wait(dX)
            def run():
                return vantrel.dask.predict_proba(model, dX).compute()

            run()
            seconds, got = median_seconds(run, args.repeats)
            print(f"{f'{n} worker processes':>22}: {args.rows / seconds:>12,.0f} rows/s  "
                  f"({seconds:.2f} s, x{args.rows / seconds / base:.2f}); identical: "
                  f"{np.array_equal(got, expected)}")


if __name__ == "__main__":
    main()
