"""Data-parallel training on 1, 2 and 4 local worker processes of one thread each: Vantrel's
hist learner beside LightGBM's and XGBoost's Dask training, in one run.

The rows (a binary task, 20 features) are drawn on the workers in blocks and persisted there
before timing, as when a cluster has read them. Each library fits the same data at every worker
count (after an untimed fit on a few rows, which lets the workers import the library); the fit
time is the median of the repeats, the speed-up is against one worker, and the
model difference is the largest difference in predicted probability, on 20,000 rows, from the
library's own one-worker model (Vantrel's models are also compared byte for byte).

    .venv/bin/python bench/dask_training.py [--rows 2000000] [--trees 50] [--workers 1,2,4]
        [--repeats 1] [--chunk 125000]
"""

import argparse
import logging
import statistics
import time

import dask.array as da
import numpy as np
from distributed import Client, LocalCluster, wait

import vantrel.dask
from vantrel import VantrelClassifier

FEATURES = 20
DEPTH = 6


def target(X):
    score = X[:, 0] + X[:, 1] * X[:, 2] - np.abs(X[:, 3]) + 0.5 * np.sin(3 * X[:, 4])
    return (score > -0.5).astype(np.int64)


def fitters(trees):
    import lightgbm.dask as lgb_dask
    import xgboost.dask as xgb_dask

    def vantrel_fit(client, X, y):
        est = VantrelClassifier(learner="hist", missing="as_is", early_stopping=False,
                                n_estimators=trees, max_depth=DEPTH, learning_rate=0.1,
                                n_jobs=1, random_state=0)
        model = vantrel.dask.fit(est, X, y, client=client)
        return model, lambda T: model.predict_proba(T)[:, 1], model._booster.to_bytes()

    def lightgbm_fit(client, X, y):
        model = lgb_dask.DaskLGBMClassifier(n_estimators=trees, max_depth=DEPTH,
                                            num_leaves=2**DEPTH, learning_rate=0.1,
                                            deterministic=True, n_jobs=1, verbose=-1,
                                            client=client)
        model.fit(X, y)
        local = model.to_local()
        return model, lambda T: local.predict_proba(T)[:, 1], None

    def xgboost_fit(client, X, y):
        model = xgb_dask.DaskXGBClassifier(n_estimators=trees, max_depth=DEPTH,
                                           learning_rate=0.1, tree_method="hist", n_jobs=1)
        model.client = client
        model.fit(X, y)
        booster = model.get_booster()
        import xgboost

        return model, lambda T: booster.predict(xgboost.DMatrix(T)), None

    return {"vantrel": vantrel_fit, "lightgbm": lightgbm_fit, "xgboost": xgboost_fit}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--trees", type=int, default=50)
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--chunk", type=int, default=125_000)
    args = parser.parse_args()
    counts = [int(c) for c in args.workers.split(",")]
    test = np.random.default_rng(99).normal(size=(20_000, FEATURES))
    runs = fitters(args.trees)
    times = {name: {} for name in runs}
    preds = {name: {} for name in runs}
    model_bytes = {}
    for workers in counts:
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                          host="127.0.0.1", dashboard_address=None,
                          silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
            X = da.random.default_rng(1).normal(size=(args.rows, FEATURES),
                                                chunks=(args.chunk, FEATURES))
            y = X.map_blocks(target, drop_axis=1, dtype=np.int64)
            X, y = client.persist([X, y])
            wait([X, y])
            for name, fit in runs.items():
                fit(client, X[:20_000], y[:20_000])  # untimed: the workers import the library
                seconds = []
                for _ in range(args.repeats):
                    start = time.perf_counter()
                    _, predict, data = fit(client, X, y)
                    seconds.append(time.perf_counter() - start)
                times[name][workers] = statistics.median(seconds)
                preds[name][workers] = predict(test)
                if data is not None:
                    model_bytes[workers] = data
                print(f"{name} on {workers} worker(s): {times[name][workers]:.1f} s", flush=True)
    print()
    print(f"{args.rows:,} rows x {FEATURES} features, {args.trees} trees of depth {DEPTH}, "
          f"workers of one thread; median of {args.repeats} fit(s)")
    print()
    print("| library | " + " | ".join(f"{w} worker(s): s (speed-up)" for w in counts)
          + " | largest probability difference from 1 worker |")
    print("|---|" + "---|" * (len(counts) + 1))
    base = counts[0]
    for name in runs:
        cells = [f"{times[name][w]:.1f} ({times[name][base] / times[name][w]:.2f}x)"
                 for w in counts]
        diff = max(float(np.max(np.abs(preds[name][w] - preds[name][base]))) for w in counts)
        print(f"| {name} | " + " | ".join(cells) + f" | {diff:.3g} |")
    same = all(model_bytes[w] == model_bytes[base] for w in counts)
    print()
    print(f"Vantrel's model bytes identical at every worker count: {same}")


if __name__ == "__main__":
    main()
