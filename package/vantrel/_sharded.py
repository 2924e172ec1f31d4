"""Data-parallel training of the histogram learner on a Dask cluster, for `vantrel.dask.fit`.

Each worker that holds blocks of the data keeps them in a shard, a Dask actor made on that
worker from the blocks there: binned once, with their scores, Newton statistics and the
partition of the tree being grown. The engine's coordinator runs in the calling process: the
boosting loop, the generator and every split decision. It reaches the shards through
`Shards.broadcast` and `Shards.call`, each request one message per shard (a level's histograms,
node sums, extremes, splits, a tree; never rows), over a connection of its own to each shard's
worker (`_shard_channel`).

A shard lost with its worker is made again: Dask recomputes its blocks from their graph, and the
new shard replays every request the fit has broadcast so far, which brings it to the state the
lost one had; the fit then goes on to the same bytes.
"""

from __future__ import annotations

import secrets
import time
from typing import Any

import numpy as np
from sklearn.base import clone
from sklearn.utils.validation import validate_data

from . import _engine, _shard_channel
from ._base import AUTO_EARLY_STOPPING_ROWS, seed_of
from ._features import categorical_columns
from ._parameters import CORE_PARAMETERS
from ._progress import ending, progress
from ._sharded_inputs import Blocks, is_dask_frame, labels, sharded_inputs

# Seconds a remote call may take, and a lost worker's blocks may take to come back, by default.
DEFAULT_TIMEOUT = 300.0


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


class ShardActor:
    """The shard of one worker: its training blocks, then its validation blocks, as
    `sharded_inputs` prepares them."""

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

    def serve(self, token: bytes, timeout: float) -> tuple[str, int] | None:
        """Starts answering requests on a connection of the shard's own (see _shard_channel)."""
        from distributed import get_worker

        return _shard_channel.listen(get_worker().address, token, self._shard.handle, timeout)


class Shards:
    """The fit's shards, one per worker holding blocks, and the requests sent to them.

    `requests` counts the requests, `sent` and `received` the bytes of the requests and
    replies, per request kind (its first byte)."""

    def __init__(self, client: Any, train: Blocks, val: Blocks, n_jobs: int | None,
                 n_features: int, n_classes: int, timeout: float) -> None:
        from distributed import wait

        self._client = client
        self._timeout = timeout
        self._args = (n_jobs, n_features, n_classes)
        self._token = secrets.token_bytes(16)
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
        self._actors: list[Any] = [None] * len(self._members)
        self._channels: list[Any] = [None] * len(self._members)
        for i, worker in enumerate(by_worker):
            self._make(i, worker or None)

    def __len__(self) -> int:
        return len(self._members)

    def _make(self, shard: int, worker: str | None) -> None:
        train_ids, val_ids = self._members[shard]
        blocks = ([self._train.futures[i] for i in train_ids]
                  + [self._val.futures[i] for i in val_ids])
        # Next to its blocks when their holder is known; anywhere when it is not (Dask refuses
        # allow_other_workers without workers).
        placed = {} if worker is None else {"workers": [worker], "allow_other_workers": True}
        future = self._client.submit(
            ShardActor, *self._args, [self._train.offsets[i] for i in train_ids],
            [self._val.offsets[i] for i in val_ids], *blocks, actor=True, pure=False, **placed)
        actor = future.result(timeout=self._timeout)
        address = actor.serve(self._token, self._timeout).result(timeout=self._timeout)
        if self._channels[shard] is not None:
            self._channels[shard].close()
        self._actors[shard] = actor
        self._channels[shard] = (
            _shard_channel.ActorChannel(actor, self._timeout) if address is None
            else _shard_channel.SocketChannel(tuple(address), self._token, self._timeout))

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

    def _send(self, shard: int, request: bytes) -> Exception | None:
        """Sends the request; the error when it could not go out (the worker is gone)."""
        try:
            self._channels[shard].send(request)
            return None
        except Exception as error:
            return error

    def _answer(self, shard: int, pending: Exception | None, request: bytes,
                logged: bool) -> bytes:
        for _ in range(3):
            try:
                if pending is not None:
                    raise pending
                return self._channels[shard].receive()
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
        self._make(shard, holders[0] if holders else None)
        channel = self._channels[shard]
        for request in replay:
            channel.send(request)
            channel.receive()

    def close(self) -> None:
        """Lets the actors and the prepared blocks go; nothing of the fit stays on the cluster."""
        futures = self._train.futures + self._val.futures
        for channel in self._channels:
            if channel is not None:
                channel.close()
        self._channels = []
        self._actors = []
        self._client.cancel(futures)


def fit_data_parallel(estimator: Any, X: Any, y: Any, sample_weight: Any, eval_set: Any,
                      client: Any, timeout: float) -> tuple[Any, Shards]:
    """A fitted copy of the histogram-learner estimator, trained on the cluster's workers,
    and the shards it was trained with (their traffic counts)."""
    est = clone(estimator)
    est._check_parameters()
    classifier = est.kind == "classifier"
    if eval_set is not None:
        if isinstance(eval_set, list) and len(eval_set) == 1:
            eval_set = eval_set[0]
        if not isinstance(eval_set, (tuple, list)) or len(eval_set) != 2:
            raise ValueError("eval_set must be a pair (X_val, y_val) or a list of one pair")
    n_features = X.shape[1]
    if np.isnan(n_features):
        raise ValueError("X must have a known number of columns")
    meta = X._meta if is_dask_frame(X) else np.empty((0, n_features), dtype=X.dtype)
    validate_data(est, meta, reset=True, skip_check_array=True)
    categorical = categorical_columns(meta, est.categorical_features)

    classes = None
    if classifier:
        classes = labels(client, y)
        est.classes_ = classes
    seed = seed_of(est.random_state)

    def stopping(n_rows: int) -> bool:
        return est.early_stopping is True or (
            est.early_stopping == "auto" and (eval_set is not None
                                              or n_rows >= AUTO_EARLY_STOPPING_ROWS))

    train, val, features, stops = sharded_inputs(client, est, X, y, sample_weight, eval_set,
                                                 classes, categorical, stopping, seed, timeout)
    try:
        shards = Shards(client, train, val, est.n_jobs, len(features.sources),
                        len(classes) if classifier else 0, timeout)
    except BaseException:
        client.cancel(train.futures + val.futures)
        raise
    try:
        params = {name: getattr(est, name) for name in CORE_PARAMETERS}
        params["random_state"] = seed
        rounds = est.n_iter_no_change if stops else 0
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
    est._features = features
    return est._adopt_fit(*out, "hist"), shards
