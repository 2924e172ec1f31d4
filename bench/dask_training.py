"""Data-parallel training on 1, 2 and 4 local worker processes of one thread each: Vantrel's
hist learner beside LightGBM's and XGBoost's Dask training, in one run.

The rows (a binary task, 20 features) are drawn on the workers in blocks and persisted there
before timing, as when a cluster has read them. Each library fits the same data at every worker
count (after an untimed fit on a few rows, which lets the workers import the library); the fit
time is the median of the repeats, the speed-up is against one worker, and the
model difference is the largest difference in predicted probability, on 20,000 rows, from the
library's own one-worker model (Vantrel's models are also compared byte for byte). Vantrel's
in-process fit of the same rows on one thread is timed too (the first time), and per worker count
the cost of a round trip to every worker (16 bytes each way) through an actor call and through a
connection of the data-parallel fit's kind, and the time Vantrel's fit spent per request kind.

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

import vantrel._sharded as sharded
import vantrel.dask
from vantrel import VantrelClassifier, _shard_channel

FEATURES = 20
DEPTH = 6
# The data-parallel fit's requests by their first byte.
OPS = {1: "describe", 2: "sample", 3: "bins", 4: "base_terms", 5: "start", 6: "iteration",
       7: "stats", 8: "quantise", 9: "project", 10: "projection_bins", 11: "split",
       12: "add_tree", 13: "validation_terms"}


def target(X):
    score = X[:, 0] + X[:, 1] * X[:, 2] - np.abs(X[:, 3]) + 0.5 * np.sin(3 * X[:, 4])
    return (score > -0.5).astype(np.int64)


def vantrel_estimator(trees):
    return VantrelClassifier(learner="hist", missing="as_is", early_stopping=False,
                             n_estimators=trees, max_depth=DEPTH, learning_rate=0.1, n_jobs=1,
                             random_state=0)


class Echo:
    def handle(self, request):
        return request


def _listen(token, dask_worker=None):
    return _shard_channel.listen(dask_worker.address, token, bytes, 60.0)


def round_trips(client, repeats=300):
    """Median seconds of a 16-byte request to every worker and back: by actor calls, and over
    connections like the data-parallel fit's."""
    workers = list(client.scheduler_info()["workers"])
    actors = [client.submit(Echo, actor=True, workers=[w]).result() for w in workers]
    token = b"0" * 16
    addresses = client.run(_listen, token)
    channels = [_shard_channel.SocketChannel(tuple(addresses[w]), token, 60.0) for w in workers]
    request = b"x" * 16
    out = {}
    for name, broadcast in [
            ("actor calls", lambda: [f.result() for f in [a.handle(request) for a in actors]]),
            ("connections", lambda: [c.send(request) for c in channels]
             and [c.receive() for c in channels])]:
        seconds = []
        for _ in range(repeats):
            start = time.perf_counter()
            broadcast()
            seconds.append(time.perf_counter() - start)
        out[name] = statistics.median(seconds)
    for c in channels:
        c.close()
    return out


class RequestClock:
    """Seconds and calls of the data-parallel fit's broadcasts, per request kind."""

    def __init__(self):
        self.seconds, self.calls = {}, {}
        self._broadcast = sharded.Shards.broadcast
        clock = self

        def timed(shards, request):
            start = time.perf_counter()
            replies = clock._broadcast(shards, request)
            op = request[0]
            clock.seconds[op] = clock.seconds.get(op, 0.0) + time.perf_counter() - start
            clock.calls[op] = clock.calls.get(op, 0) + 1
            return replies

        sharded.Shards.broadcast = timed

    def reset(self):
        self.seconds, self.calls = {}, {}


def fitters(trees):
    import lightgbm.dask as lgb_dask
    import xgboost.dask as xgb_dask

    def vantrel_fit(client, X, y):
        model = vantrel.dask.fit(vantrel_estimator(trees), X, y, client=client)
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
    trips = {}
    requests = {}
    in_process = None
    clock = RequestClock()
    for workers in counts:
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                          host="127.0.0.1", dashboard_address=None,
                          silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
            X = da.random.default_rng(1).normal(size=(args.rows, FEATURES),
                                                chunks=(args.chunk, FEATURES))
            y = X.map_blocks(target, drop_axis=1, dtype=np.int64)
            X, y = client.persist([X, y])
            wait([X, y])
            if in_process is None:
                X_local, y_local = client.compute([X, y], sync=True)
                seconds = []
                for _ in range(args.repeats):
                    start = time.perf_counter()
                    vantrel_estimator(args.trees).fit(X_local, y_local)
                    seconds.append(time.perf_counter() - start)
                in_process = statistics.median(seconds)
                del X_local, y_local
                print(f"vantrel in process: {in_process:.1f} s", flush=True)
            trips[workers] = round_trips(client)
            for name, fit in runs.items():
                fit(client, X[:20_000], y[:20_000])  # untimed: the workers import the library
                seconds = []
                for _ in range(args.repeats):
                    clock.reset()
                    start = time.perf_counter()
                    _, predict, data = fit(client, X, y)
                    seconds.append(time.perf_counter() - start)
                if name == "vantrel":
                    requests[workers] = (clock.seconds, clock.calls)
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
    print(f"Vantrel's model bytes identical at every worker count: {same}; its in-process fit "
          f"on one thread: {in_process:.1f} s")
    print()
    print("| round trip to every worker | " + " | ".join(f"{w} worker(s)" for w in counts) + " |")
    print("|---|" + "---|" * len(counts))
    for how in ("actor calls", "connections"):
        print(f"| {how} | " + " | ".join(f"{trips[w][how] * 1e3:.2f} ms" for w in counts) + " |")
    print()
    print("| Vantrel's requests (kind) | calls | " + " | ".join(
        f"{w} worker(s): s (ms a call)" for w in counts) + " |")
    print("|---|---|" + "---|" * len(counts))
    for op in sorted(requests[base][1]):
        calls = requests[base][1][op]
        cells = [f"{requests[w][0].get(op, 0.0):.1f} ({requests[w][0].get(op, 0.0) / calls * 1e3:.1f})"
                 for w in counts]
        print(f"| {OPS.get(op, op)} | {calls} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
