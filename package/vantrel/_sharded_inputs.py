"""The data-parallel fit's inputs: the package's preprocessing learnt over the blocks of Dask
collections, to the bits the in-process fit learns on the computed data.

Each block is checked on its worker into a `RawBlock` (numeric columns as float64, the user's
table when there are categorical columns, encoded targets and weights). What the fit learns
from all rows comes from small per-block results that combine exactly, whatever the layout:
row and class counts and exact sums (integers), extremes, the levels of categorical columns
(sets) and, for the median, counts of key digits by selection. The rows' folds of the target
encoding and the rows held out for early stopping are drawn on the client by rank within
class (`_row_split`), and each block receives its slice. The blocks are then prepared as the
shards take them, on their workers; rows never reach the client."""

from __future__ import annotations

import operator
from functools import reduce
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import NDArray
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_array, column_or_1d

from ._exact import (ROUNDS, digit_counts, exact_sums, key_value, median_of, next_digit,
                     order_keys, ratio)
from ._features import (NUMBERS, Categorical, Features, as_frame, numeric_part,
                        with_target_tables)
from ._regressor import check_target_spread
from ._row_split import (block_labels, block_slices, fold_sequences, held_rows, kept_per_class,
                         moved_positions)
from ._target_encoding import FOLDS, add, cross_fitted_tables, target_columns


def is_dask_frame(X: Any, kind: str = "DataFrame") -> bool:
    """Whether X is a Dask DataFrame (or Series); without dask.dataframe's own dependencies
    installed, nothing is."""
    try:
        import dask.dataframe
    except ImportError:
        return False
    return isinstance(X, getattr(dask.dataframe, kind))


class Blocks:
    """Blocks of rows on the cluster: futures of blocks and their first rows' global
    indices."""

    def __init__(self, futures: list[Any], offsets: list[int], rows: int) -> None:
        self.futures = futures
        self.offsets = offsets
        self.rows = rows


class RawBlock(NamedTuple):
    """A block checked as the estimators check their input."""

    numeric: NDArray[np.float64]  # the numeric columns
    frame: Any  # the user's table when there are categorical columns, else None
    targets: NDArray[Any]  # class indices, or float64 targets
    weights: NDArray[np.float64] | None


def _raw_block(X: Any, y: Any, w: Any, classes: Any, categorical: NDArray[np.intp],
               name: str) -> RawBlock:
    frame = None
    if categorical.size:
        frame = as_frame(X, ensure_min_samples=0, input_name=name)
        columns = np.setdiff1d(np.arange(frame.shape[1]), categorical)
        numeric = check_array(numeric_part(frame, columns), ensure_min_samples=0,
                              ensure_min_features=0, input_name=name, **NUMBERS)
    else:
        numeric = check_array(X, ensure_min_samples=0, input_name=name, **NUMBERS)
    y = column_or_1d(check_array(y, ensure_2d=False, ensure_min_samples=0, dtype=None,
                                 ensure_all_finite=classes is not None, input_name="y"))
    if y.shape[0] != numeric.shape[0]:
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
    if w is not None:
        w = column_or_1d(check_array(w, ensure_2d=False, ensure_min_samples=0,
                                     dtype=np.float64, input_name="sample_weight"))
        if w.shape[0] != numeric.shape[0]:
            raise ValueError("sample_weight and X have different row counts")
        if (w < 0).any():
            raise ValueError("Negative values in data passed to sample_weight")
    return RawBlock(numeric, frame, y, w)


def _block_labels(y: Any) -> Any:
    return np.unique(column_or_1d(check_array(y, ensure_2d=False, ensure_min_samples=0,
                                              dtype=None, input_name="y")))


def labels(client: Any, y: Any) -> Any:
    """The sorted class labels of y, from each block's on the cluster."""
    import dask
    import dask.array as da

    if not hasattr(y, "to_delayed"):
        y = da.from_array(np.asarray(y))
    parts = list(np.asarray(y.to_delayed(), dtype=object).ravel())
    uniques = client.gather(client.compute([dask.delayed(_block_labels)(p) for p in parts]))
    found = np.unique(np.concatenate(uniques)) if uniques else np.empty(0)
    check_classification_targets(found)
    return found


def raw_blocks(client: Any, X: Any, y: Any, w: Any, classes: Any,
               categorical: NDArray[np.intp], name: str) -> Blocks:
    """The checked blocks of X with y and w aligned to them, computed on the cluster."""
    import dask
    import dask.array as da

    if is_dask_frame(X):
        parts = X.to_delayed()
        lengths = client.compute(X.map_partitions(len)).result()
        lengths = [int(v) for v in np.asarray(lengths).ravel()]

        def aligned(v: Any) -> list[Any]:
            if v is None:
                return [None] * len(parts)
            if not is_dask_frame(v, "Series") or v.npartitions != X.npartitions:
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

    check = dask.delayed(_raw_block, pure=True)
    tasks = [check(x, t, v, classes, categorical, name)
             for x, t, v in zip(parts, aligned(y), aligned(w))]
    offsets = np.concatenate([[0], np.cumsum(lengths)[:-1]]).astype(int).tolist()
    return Blocks(client.compute(tasks), offsets, int(sum(lengths)))


def _map(client: Any, futures: list[Any], function: Any, *args: Any,
         each: list[tuple[Any, ...]] | None = None, timeout: float) -> list[Any]:
    """function(block, *args, *each[i]) on the worker of each block, in block order."""
    each = each or [()] * len(futures)
    return _gathered(client, [client.submit(function, f, *args, *extra, pure=False)
                              for f, extra in zip(futures, each)], timeout)


def _gathered(client: Any, tasks: list[Any], timeout: float) -> list[Any]:
    """The results of tasks, waited for at most `timeout` seconds."""
    from distributed import wait

    wait(tasks, timeout=timeout)
    return client.gather(tasks)


def _summary(raw: RawBlock, n_classes: int, missing: str,
             categorical: NDArray[np.intp]) -> tuple[Any, ...]:
    """A block's rows, values per numeric column (and their exact sums for the mean), target
    extremes, class counts and first rows, and the levels of each categorical column."""
    present = ~np.isnan(raw.numeric)
    sums = None
    if missing == "mean":
        sums = np.array(exact_sums(raw.numeric, np.arange(raw.numeric.shape[1]),
                                   raw.numeric.shape[1]), dtype=object)
    extremes = ((float(raw.targets.min()), float(raw.targets.max()))
                if len(raw.targets) and not n_classes else None)
    counts = first = None
    if n_classes:
        counts = np.bincount(raw.targets, minlength=n_classes).astype(np.int64)
        first = np.full(n_classes, -1, dtype=np.int64)
        found, index = np.unique(raw.targets, return_index=True)
        first[found] = index
    levels = [Categorical.levels_of(raw.frame.iloc[:, j]) for j in categorical]
    return len(raw.targets), present.sum(axis=0), sums, extremes, counts, first, levels


def _digits(raw: RawBlock, queries: list[tuple[int, int]], round_: int) -> NDArray[np.int64]:
    """digit_counts of each (column, prefix) query over the block's values of the column."""
    keys: dict[int, NDArray[np.uint64]] = {}
    out = np.zeros((len(queries), 256), dtype=np.int64)
    for q, (j, prefix) in enumerate(queries):
        if j not in keys:
            column = raw.numeric[:, j]
            keys[j] = order_keys(column[~np.isnan(column)])
        out[q] = digit_counts(keys[j], prefix, round_)
    return out


def _medians(client: Any, futures: list[Any], counts: NDArray[np.int64],
             timeout: float) -> NDArray[np.float64]:
    """Each column's median over all blocks, by selection of its middle order keys."""
    queries = [(j, rank) for j, n in enumerate(counts) if n
               for rank in sorted({(int(n) - 1) // 2, int(n) // 2})]
    prefixes = [0] * len(queries)
    ranks = [rank for _, rank in queries]
    for round_ in range(ROUNDS):
        asked = [(j, p) for (j, _), p in zip(queries, prefixes)]
        found = reduce(operator.add, _map(client, futures, _digits, asked, round_,
                                          timeout=timeout))
        for q in range(len(queries)):
            prefixes[q], ranks[q] = next_digit(found[q], prefixes[q], ranks[q])
    middle: dict[int, list[float]] = {}
    for (j, _), key in zip(queries, prefixes):
        middle.setdefault(j, []).append(key_value(key))
    fill = np.zeros(len(counts))
    for j, values in middle.items():
        fill[j] = median_of(values[0], values[-1])
    return fill


def _encoding_inputs(raw: RawBlock, wide: list[Categorical], n_classes: int,
                     slices: list[NDArray[np.int8]]) -> tuple[Any, ...]:
    return ([c.codes(raw.frame.iloc[:, c.column]) for c in wide],
            target_columns(raw.targets, n_classes), block_labels(slices, raw.targets))


def _held_out(raw: RawBlock, n_classes: int,
              slices: list[NDArray[np.int64]]) -> tuple[NDArray[np.int64], NDArray[np.int64]]:
    return kept_per_class(block_labels(slices, raw.targets), raw.targets, n_classes)


def _prepared(raw: RawBlock, features: Features, cross: list[NDArray[np.float64]] | None,
              folds: list[NDArray[np.int8]] | None, class_weights: NDArray[np.float64] | None,
              held: list[NDArray[np.int64]] | None,
              moved: NDArray[np.int64]) -> tuple[tuple[Any, ...], tuple[Any, ...]]:
    """The block's training rows and held-out rows as a shard takes them: the engine's
    features (C-contiguous float64), the targets and the weights (ones without any)."""
    X = features.training(raw.numeric, raw.frame, None if folds is None
                          else block_labels(folds, raw.targets), cross)
    w = np.ones(len(X)) if raw.weights is None else raw.weights
    if class_weights is not None:
        w = w * class_weights[raw.targets]
    if held is None:
        return (X, raw.targets, w), (X[:0], raw.targets[:0], w[:0])
    out = held_rows(block_labels(held, raw.targets), moved)
    keep = ~out
    return ((np.ascontiguousarray(X[keep]), raw.targets[keep], w[keep]),
            (np.ascontiguousarray(X[out]), raw.targets[out], w[out]))


def _validation(raw: RawBlock, features: Features) -> tuple[Any, ...]:
    X = features.encode(raw.numeric, raw.frame)
    return X, raw.targets, np.ones(len(X))


class Inputs(NamedTuple):
    train: Blocks
    val: Blocks
    features: Features
    stopping: bool


def _parts(client: Any, futures: list[Any], index: int) -> list[Any]:
    return [client.submit(operator.getitem, f, index, pure=False) for f in futures]


def _length(block: tuple[Any, ...]) -> int:
    return len(block[1])


def _rows(client: Any, futures: list[Any], timeout: float) -> list[int]:
    return _gathered(client, [client.submit(_length, f, pure=False) for f in futures],
                     timeout)


def _offsets(rows: list[int]) -> list[int]:
    return np.concatenate([[0], np.cumsum(rows)[:-1]]).astype(int).tolist() if rows else []


def sharded_inputs(client: Any, est: Any, X: Any, y: Any, sample_weight: Any, eval_set: Any,
                   classes: Any, categorical: NDArray[np.intp], stopping: Any, seed: int,
                   timeout: float) -> Inputs:
    """The training and validation blocks as the shards take them and the features learnt,
    as `est.fit` learns them on the computed collections; `stopping(n_rows)` tells whether
    the fit stops early. The blocks are cancelled if anything fails."""
    made: list[Any] = []
    try:
        return _inputs(client, est, X, y, sample_weight, eval_set, classes, categorical,
                       stopping, seed, timeout, made)
    except BaseException:
        client.cancel(made)
        raise


def _inputs(client: Any, est: Any, X: Any, y: Any, sample_weight: Any, eval_set: Any,
            classes: Any, categorical: NDArray[np.intp], stopping: Any, seed: int,
            timeout: float, made: list[Any]) -> Inputs:
    n_classes = 0 if classes is None else len(classes)
    raw = raw_blocks(client, X, y, sample_weight, classes, categorical, "X")
    made += raw.futures
    summaries = _map(client, raw.futures, _summary, n_classes, est.missing, categorical,
                     timeout=timeout)
    n = sum(s[0] for s in summaries)
    if n == 0:
        raise ValueError("X holds no rows: the data-parallel fit needs at least one")
    present = reduce(operator.add, [s[1] for s in summaries])
    fill = None
    if est.missing == "mean":
        sums = reduce(operator.add, [s[2] for s in summaries])
        fill = np.array([ratio(int(t), int(c)) if c else 0.0 for t, c in zip(sums, present)])
    elif est.missing == "median":
        fill = _medians(client, raw.futures, present, timeout)
    indicated = (np.flatnonzero(present < n) if fill is not None and est.missing_indicator
                 else np.empty(0, dtype=np.intp))
    encodings = [Categorical.from_levels(int(j), [s[6][i] for s in summaries])
                 for i, j in enumerate(categorical)]

    class_counts = first_seen = None
    if n_classes:
        class_counts = reduce(operator.add, [s[4] for s in summaries])
        # A class's first row: the smallest over the blocks that hold one.
        first_seen = np.full(n_classes, n, dtype=np.int64)
        for offset, s in zip(raw.offsets, summaries):
            first_seen = np.where(s[5] >= 0, np.minimum(first_seen, offset + s[5]), first_seen)
    block_counts = np.array([s[4] if n_classes else [s[0]] for s in summaries])
    row_counts = np.array([[s[0]] for s in summaries])
    class_weights = est.class_weights(class_counts) if n_classes else None

    val = Blocks([], [], 0)
    val_extremes: list[Any] = []
    stops = stopping(n)
    held: list[list[NDArray[np.int64]]] | None = None
    moved = np.empty(0, dtype=np.int64)
    n_val = 0
    if eval_set is not None:
        val_raw = raw_blocks(client, eval_set[0], eval_set[1], None, classes, categorical,
                             "X_val")
        made += val_raw.futures
        if val_raw.rows == 0:
            raise ValueError("eval_set must hold at least one row")
        if not n_classes:
            val_extremes = [s[3] for s in _map(client, val_raw.futures, _summary, 0, "as_is",
                                               np.empty(0, dtype=np.intp), timeout=timeout)]
    elif stops:
        sequences = est._held_out_sequences(class_counts if n_classes else np.array([n]), seed)
        stops = sequences is not None
        if stops:
            held = block_slices(sequences, block_counts if len(sequences) > 1 else row_counts)
            if n_classes:
                kept, first = reduce(add, _map(client, raw.futures, _held_out, n_classes,
                                               each=[(h,) for h in held], timeout=timeout))
                moved = moved_positions(kept, first)
            n_val = sum(int((s >= 0).sum()) for s in sequences) - len(moved)
            stops = n_val > 0
            if not stops:
                held = None

    if not n_classes:
        # The in-process check sees the training and validation targets after the split.
        extremes = [e for e in [s[3] for s in summaries] + val_extremes if e is not None]
        if eval_set is not None:
            rows = max(n, val_raw.rows)
        else:
            rows = max(n - n_val, n_val) if held is not None else n
        check_target_spread(min(e[0] for e in extremes), max(e[1] for e in extremes), rows)

    wide = [e for e in encodings if e.wide]
    cross = folds = None
    if wide:
        # Folds stratified by class for three classes or more, as in process.
        stratified = n_classes > 2
        counts, first = ((class_counts, first_seen) if stratified
                         else (np.array([n]), np.zeros(1, dtype=np.int64)))
        folds = block_slices(fold_sequences(counts, first, FOLDS, seed, stratified),
                             block_counts if stratified else row_counts)
        inputs = [client.submit(_encoding_inputs, f, wide, n_classes, s, pure=False)
                  for f, s in zip(raw.futures, folds)]
        cross = cross_fitted_tables(
            lambda function, *args: _map(client, inputs, function, *args, timeout=timeout),
            [len(e.table) for e in wide])
        client.cancel(inputs)  # nothing depends on them
    features = Features(len(present) + len(encodings), est.missing,
                        with_target_tables(encodings, cross), fill, indicated)

    prepared = [client.submit(_prepared, f, features, cross, None if folds is None else folds[b],
                              class_weights, None if held is None else held[b], moved,
                              pure=False)
                for b, f in enumerate(raw.futures)]
    made += prepared
    train_futures = _parts(client, prepared, 0)
    made += train_futures
    train_rows = _rows(client, train_futures, timeout)
    train = Blocks(train_futures, _offsets(train_rows), sum(train_rows))
    if held is not None:
        val_futures = _parts(client, prepared, 1)
        made += val_futures
        val_rows = _rows(client, val_futures, timeout)
        val = Blocks(val_futures, _offsets(val_rows), sum(val_rows))
    elif eval_set is not None:
        val_futures = [client.submit(_validation, f, features, pure=False)
                       for f in val_raw.futures]
        made += val_futures
        val = Blocks(val_futures, val_raw.offsets, val_raw.rows)
    # The checked blocks are let go (not cancelled, which would cancel what depends on
    # them): the scheduler keeps their tasks to compute them again for a lost worker.
    return Inputs(train, val, features, stops)
