"""Data-parallel training of the histogram learner on a Dask cluster, for `vantrel.dask.fit`.

Each worker that holds blocks of the data keeps them in a shard, a Dask actor made on that
worker from the blocks there: binned once, with their scores, Newton statistics and the
partition of the tree being grown. The engine's coordinator runs in the calling process: the
boosting loop, the generator and every split decision. It reaches the shards through
`Shards.broadcast` and `Shards.call`, with requests and replies of a few kilobytes (histograms,
node sums, extremes, a split, a tree), never rows.

A shard lost with its worker is made again: Dask recomputes its blocks from their graph, and the
new shard replays every request the fit has broadcast so far, which brings it to the state the
lost one had; the fit then goes on to the same bytes.
"""

from __future__ import annotations

import time
from typing import Any

import numpy as np
from sklearn.base import clone
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_array, column_or_1d, validate_data

from . import _engine
from ._base import AUTO_EARLY_STOPPING_ROWS, CORE_PARAMETERS, seed_of
from ._features import NUMBERS, Features
from ._progress import ending, progress

# Seconds a remote call may take, and a lost worker's blocks may take to come back, by default.
DEFAULT_TIMEOUT = 300.0


def _is_dask_frame(X: Any, kind: str = "DataFrame") -> bool:
    """Whether X is a Dask DataFrame (or Series); without dask.dataframe's own dependencies
    installed, nothing is."""
    try:
        import dask.dataframe
    except ImportError:
        return False
    return isinstance(X, getattr(dask.dataframe, kind))


def worker_threads(n_jobs: int | None) -> int:
    """n_jobs as the thread count of a fit on the current Dask worker: None is 1, -1 the
    worker's threads, -2 one fewer, and so on (joblib's rule with the worker's threads for the
    CPUs)."""
    from distributed import get_worker

    if n_jobs is None:
        return 1
    if n_jobs < 0:
        return max(get_worker().state.nthreads + 1 + n_jobs, 1)
    return int(n_jobs)


def _prepared_block(X: Any, y: Any, w: Any, classes: Any, name: str) -> tuple[Any, ...]:
    """A block as a shard takes it: X as C-contiguous float64, the labels as class indices (or
    the targets as float64), the weights (ones when None), checked as the estimators check."""
    X = check_array(X, ensure_min_samples=0, input_name=name, **NUMBERS)
    y = column_or_1d(check_array(y, ensure_2d=False, ensure_min_samples=0, dtype=None,
                                 ensure_all_finite=classes is not None, input_name="y"))
    if y.shape[0] != X.shape[0]:
        raise ValueError(f"the blocks of {name} and of its targets have different row counts")
    if classes is None:
        y = check_array(y, ensure_2d=False, ensure_min_samples=0, dtype=np.float64,
                        input_name="y")
    else:
        encoded = np.searchsorted(classes, y)
        known = encoded < len(classes)
        known[known] = classes[encoded[known]] == y[known]
        if not known.all():
            raise ValueError(f"{name} holds labels not seen in training: "
                             f"{np.unique(y[~known])[:10]!r}")
        y = encoded.astype(np.int64)
    if w is None:
        return X, y, np.ones(X.shape[0])
    w = column_or_1d(check_array(w, ensure_2d=False, ensure_min_samples=0, dtype=np.float64,
                                 input_name="sample_weight"))
    if w.shape[0] != X.shape[0]:
        raise ValueError("sample_weight and X have different row counts")
    if (w < 0).any():
        raise ValueError("Negative values in data passed to sample_weight")
    return X, y, w


def _block_labels(y: Any) -> Any:
    return np.unique(column_or_1d(check_array(y, ensure_2d=False, ensure_min_samples=0,
                                              dtype=None, input_name="y")))


class ShardActor:
    """The shard of one worker: its training blocks, then its validation blocks, as prepared
    by `_prepared_block`."""

    def __init__(self, n_jobs: int | None, n_features: int, n_classes: int,
                 offsets: list[int], val_offsets: list[int], *blocks: Any) -> None:
        train, val = blocks[:len(offsets)], blocks[len(offsets):]
        self._shard = _engine.HistShard(
            n_features, n_classes, list(offsets), [len(b[0]) for b in train],
            [b[0] for b in train], [b[1] for b in train], [b[2] for b in train],
            list(val_offsets), [len(b[0]) for b in val], [b[0] for b in val],
            [b[1] for b in val], worker_threads(n_jobs))

    def handle(self, request: bytes) -> bytes:
        return self._shard.handle(request)


class _Blocks:
    """Blocks of rows on the cluster: futures of prepared blocks and their first rows'
    global indices."""

    def __init__(self, futures: list[Any], offsets: list[int], rows: int) -> None:
        self.futures = futures
        self.offsets = offsets
        self.rows = rows


class Shards:
    """The fit's shards, one per worker holding blocks, and the requests sent to them.

    `requests` counts the requests, `sent` and `received` the bytes of the requests and
    replies, per request kind (its first byte)."""

    def __init__(self, client: Any, train: _Blocks, val: _Blocks, n_jobs: int | None,
                 n_features: int, n_classes: int, timeout: float) -> None:
        from distributed import wait

        self._client = client
        self._timeout = timeout
        self._args = (n_jobs, n_features, n_classes)
        self._log: list[bytes] = []
        self.requests: dict[int, int] = {}
        self.sent: dict[int, int] = {}
        self.received: dict[int, int] = {}
        self.rebuilt = 0
        wait(train.futures + val.futures, timeout=timeout)
        self._train, self._val = train, val
        # Which blocks each shard holds: (training block indices, validation block indices).
        by_worker: dict[str, tuple[list[int], list[int]]] = {}
        who = client.who_has(train.futures + val.futures)
        for part, blocks in enumerate((train, val)):
            for i, future in enumerate(blocks.futures):
                holders = sorted(who.get(future.key, ()))
                by_worker.setdefault(holders[0] if holders else "", ([], []))[part].append(i)
        self._members = list(by_worker.values())
        self._actors = [self._make(i, worker or None) for i, worker in enumerate(by_worker)]

    def __len__(self) -> int:
        return len(self._members)

    def _make(self, shard: int, worker: str | None) -> Any:
        train_ids, val_ids = self._members[shard]
        blocks = ([self._train.futures[i] for i in train_ids]
                  + [self._val.futures[i] for i in val_ids])
        future = self._client.submit(
            ShardActor, *self._args, [self._train.offsets[i] for i in train_ids],
            [self._val.offsets[i] for i in val_ids], *blocks, actor=True, pure=False,
            workers=None if worker is None else [worker], allow_other_workers=True)
        return future.result(timeout=self._timeout)

    def _count(self, request: bytes, replies: list[bytes]) -> None:
        op = request[0]
        self.requests[op] = self.requests.get(op, 0) + 1
        self.sent[op] = self.sent.get(op, 0) + len(request) * len(replies)
        self.received[op] = self.received.get(op, 0) + sum(len(r) for r in replies)

    def broadcast(self, request: bytes) -> list[bytes]:
        self._log.append(request)
        pending = [self._send(i, request) for i in range(len(self))]
        replies = [self._answer(i, future, request, True) for i, future in enumerate(pending)]
        self._count(request, replies)
        return replies

    def call(self, shard: int, request: bytes) -> bytes:
        reply = self._answer(shard, self._send(shard, request), request, False)
        self._count(request, [reply])
        return reply

    def _send(self, shard: int, request: bytes) -> Any:
        try:
            return self._actors[shard].handle(request)
        except Exception as error:  # the actor's worker is gone before the call went out
            return error

    def _answer(self, shard: int, pending: Any, request: bytes, logged: bool) -> bytes:
        for _ in range(3):
            try:
                if isinstance(pending, Exception):
                    raise pending
                return pending.result(timeout=self._timeout)
            except (ValueError, RuntimeError, MemoryError):
                if self._alive(shard):
                    raise  # the shard's own error
            except TimeoutError:
                if self._alive(shard):
                    raise TimeoutError(f"a shard did not answer within {self._timeout:g} s")
            except Exception:
                pass
            # The worker is gone: the shard is made again and replays the fit so far.
            self._rebuild(shard, self._log[:-1] if logged else self._log)
            pending = self._send(shard, request)
        raise RuntimeError("a shard was lost three times in a row; the fit is abandoned")

    def _alive(self, shard: int) -> bool:
        try:
            workers = self._client.scheduler_info(n_workers=-1)["workers"]
        except Exception:
            return False
        return self._worker_of(shard) in workers

    def _worker_of(self, shard: int) -> str | None:
        actor = self._actors[shard]
        return getattr(actor, "_address", None)

    def _rebuild(self, shard: int, replay: list[bytes]) -> None:
        from distributed import wait

        deadline = time.monotonic() + self._timeout
        while not self._client.scheduler_info(n_workers=-1)["workers"]:
            if time.monotonic() > deadline:
                raise RuntimeError(f"no Dask worker is left to fit on (waited "
                                   f"{self._timeout:g} s for one)")
            time.sleep(0.1)
        self.rebuilt += 1
        train_ids, val_ids = self._members[shard]
        futures = ([self._train.futures[i] for i in train_ids]
                   + [self._val.futures[i] for i in val_ids])
        # Dask computes the lost blocks again from their graph.
        wait(futures, timeout=max(deadline - time.monotonic(), 1.0))
        who = self._client.who_has(futures)
        holders = sorted(who.get(futures[0].key, ())) if futures else []
        self._actors[shard] = self._make(shard, holders[0] if holders else None)
        for request in replay:
            self._actors[shard].handle(request).result(timeout=self._timeout)

    def close(self) -> None:
        """Lets the actors and the prepared blocks go; nothing of the fit stays on the cluster."""
        futures = self._train.futures + self._val.futures
        self._actors = []
        self._client.cancel(futures)


def _row_blocks(client: Any, X: Any, y: Any, w: Any, classes: Any, name: str) -> _Blocks:
    """The prepared blocks of X with y and w aligned to them, computed on the cluster."""
    import dask
    import dask.array as da

    if _is_dask_frame(X):
        parts = X.to_delayed()
        lengths = client.compute(X.map_partitions(len)).result()
        lengths = [int(v) for v in np.asarray(lengths).ravel()]

        def aligned(v: Any) -> list[Any]:
            if v is None:
                return [None] * len(parts)
            if not _is_dask_frame(v, "Series") or v.npartitions != X.npartitions:
                raise ValueError(f"with a DataFrame {name}, its targets and weights must be "
                                 "dask Series with the same partitions")
            return list(v.to_delayed())
    else:
        if not isinstance(X, da.Array):
            X = da.from_array(np.asarray(X))
        if X.ndim != 2:
            raise ValueError(f"{name} must be 2-dimensional; got shape {X.shape}")
        if any(np.isnan(c) for c in X.chunks[0]):
            X = X.compute_chunk_sizes()
        X = X.rechunk({1: -1})  # whole rows in every block
        lengths = [int(c) for c in X.chunks[0]]
        parts = list(X.to_delayed().ravel())

        def aligned(v: Any) -> list[Any]:
            if v is None:
                return [None] * len(parts)
            v = v if isinstance(v, da.Array) else da.from_array(np.asarray(v))
            if v.ndim != 1 or v.shape[0] != X.shape[0]:
                raise ValueError(f"the targets and weights of {name} must have one value a row")
            return list(v.rechunk((X.chunks[0],)).to_delayed().ravel())

    prepare = dask.delayed(_prepared_block, pure=True)
    tasks = [prepare(x, t, v, classes, name)
             for x, t, v in zip(parts, aligned(y), aligned(w))]
    offsets = np.concatenate([[0], np.cumsum(lengths)[:-1]]).astype(int).tolist()
    return _Blocks(client.compute(tasks), offsets, int(sum(lengths)))


def _labels(client: Any, y: Any) -> Any:
    """The sorted class labels of y, from each block's on the cluster."""
    import dask
    import dask.array as da

    if not hasattr(y, "to_delayed"):
        y = da.from_array(np.asarray(y))
    parts = list(np.asarray(y.to_delayed(), dtype=object).ravel())
    uniques = client.gather(client.compute([dask.delayed(_block_labels)(p) for p in parts]))
    labels = np.unique(np.concatenate(uniques)) if uniques else np.empty(0)
    check_classification_targets(labels)
    return labels


def _check_supported(est: Any, X: Any, eval_set: Any, n_rows: int) -> bool:
    """Raises for what the data-parallel fit does not do; returns whether it stops early."""
    if est.categorical_features is not None or (
            _is_dask_frame(X) and not all(np.issubdtype(t, np.number)
                                          for t in X._meta.dtypes)):
        raise ValueError("the data-parallel fit takes numeric columns only; encode categorical "
                         "columns first")
    if est.missing != "as_is":
        raise ValueError("the data-parallel fit passes missing values to the learner as they "
                         "are: construct the estimator with missing='as_is'")
    if getattr(est, "class_weight", None) is not None:
        raise ValueError("the data-parallel fit takes no class_weight; weigh the rows with "
                         "sample_weight")
    stopping = est.early_stopping is True or (
        est.early_stopping == "auto" and (eval_set is not None
                                          or n_rows >= AUTO_EARLY_STOPPING_ROWS))
    if stopping and eval_set is None:
        raise ValueError("early stopping needs validation data in the data-parallel fit: pass "
                         "eval_set, or construct the estimator with early_stopping=False")
    return stopping


def fit_data_parallel(estimator: Any, X: Any, y: Any, sample_weight: Any, eval_set: Any,
                      client: Any, timeout: float) -> tuple[Any, Shards]:
    """A fitted copy of the histogram-learner estimator, trained on the cluster's workers,
    and the shards it was trained with (their traffic counts)."""
    est = clone(estimator)
    est._check_parameters()
    classifier = est._kind == "classifier"
    if eval_set is not None:
        if isinstance(eval_set, list) and len(eval_set) == 1:
            eval_set = eval_set[0]
        if not isinstance(eval_set, (tuple, list)) or len(eval_set) != 2:
            raise ValueError("eval_set must be a pair (X_val, y_val) or a list of one pair")
    n_features = X.shape[1]
    if np.isnan(n_features):
        raise ValueError("X must have a known number of columns")
    meta = X._meta if hasattr(X, "_meta") and hasattr(X, "columns") else np.empty((0, n_features))
    validate_data(est, meta, reset=True, skip_check_array=True)

    classes = None
    if classifier:
        classes = _labels(client, y)
        est.classes_ = classes
    _check_supported(est, X, eval_set, 0)
    train = _row_blocks(client, X, y, sample_weight, classes, "X")
    val = _Blocks([], [], 0)
    try:
        stopping = _check_supported(est, X, eval_set, train.rows)
        if eval_set is not None:
            val = _row_blocks(client, eval_set[0], eval_set[1], None, classes, "X_val")
        shards = Shards(client, train, val, est.n_jobs, int(n_features),
                        len(classes) if classifier else 0, timeout)
    except BaseException:
        client.cancel(train.futures + val.futures)
        raise
    try:
        params = {name: getattr(est, name) for name in CORE_PARAMETERS}
        params["random_state"] = seed_of(est.random_state)
        rounds = est.n_iter_no_change if stopping else 0
        time_limit = 0.0 if est.time_limit is None else float(est.time_limit)
        with progress(est.verbose, est.n_estimators, type(est).__name__) as callback:
            if classifier:
                out = _engine.fit_sharded_classifier(
                    params, len(classes), int(est.max_bins), shards.broadcast, shards.call,
                    len(shards), rounds, time_limit, callback)
            else:
                out = _engine.fit_sharded_regressor(
                    params, int(est.max_bins), shards.broadcast, shards.call, len(shards),
                    rounds, time_limit, callback)
            if callback is not None:
                callback.finish(ending(out[1], out[2], est.n_estimators, rounds, est.time_limit))
    finally:
        shards.close()
    est._features = Features(int(n_features), est.missing, [], None, np.empty(0, dtype=np.intp))
    return est._adopt_fit(*out, "hist"), shards

