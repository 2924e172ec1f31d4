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

from ._exact import column_digits, exact_sums, medians, ratio
from ._features import (NUMBERS, Categorical, Features, as_frame, numeric_part,
                        with_target_tables)
from ._regressor import check_target_spread
from ._row_split import (block_labels, block_slices, fold_sequences, held_rows, kept_per_class,
                         moved_positions)
from ._target_encoding import FOLDS, cross_fitted_tables, target_columns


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


class Summary(NamedTuple):
    """What a block tells of all rows (`_summary`), and of all blocks (`_total`)."""

    rows: NDArray[np.int64]  # [rows], or rows per class for a classifier
    values: NDArray[np.int64]  # non-missing values per numeric column
    sums: NDArray[Any] | None  # their exact sums (Python ints), for the mean
    low: float  # the regressor's smallest and largest target (inf and -inf without rows)
    high: float
    first: NDArray[np.int64]  # each class's first row in the block, -1 for none
    levels: list[tuple[bool, NDArray[Any], bool]]  # `Categorical.levels_of` of each column


def _total(summaries: list[Summary]) -> Summary:
    """The summary of all blocks' rows (no levels, no first rows)."""
    sums = None
    if summaries[0].sums is not None:
        sums = reduce(operator.add, [s.sums for s in summaries if s.sums is not None])
    return Summary(np.sum([s.rows for s in summaries], axis=0),
                   np.sum([s.values for s in summaries], axis=0), sums,
                   min(s.low for s in summaries), max(s.high for s in summaries),
                   np.empty(0, dtype=np.int64), [])


def _summary(raw: RawBlock, n_classes: int, missing: str,
             categorical: NDArray[np.intp]) -> Summary:
    sums = None
    if missing == "mean":
        sums = np.array(exact_sums(raw.numeric, np.arange(raw.numeric.shape[1]),
                                   raw.numeric.shape[1]), dtype=object)
    rows = np.array([len(raw.targets)], dtype=np.int64)
    first = np.full(n_classes, -1, dtype=np.int64)
    low, high = np.inf, -np.inf
    if n_classes:
        rows = np.bincount(raw.targets, minlength=n_classes).astype(np.int64)
        found, index = np.unique(raw.targets, return_index=True)
        first[found] = index
    elif len(raw.targets):
        low, high = float(raw.targets.min()), float(raw.targets.max())
    return Summary(rows, (~np.isnan(raw.numeric)).sum(axis=0), sums, low, high, first,
                   [Categorical.levels_of(raw.frame.iloc[:, j]) for j in categorical])


def _digits(raw: RawBlock, queries: list[tuple[int, int]], round_: int) -> NDArray[np.int64]:
    """digit_counts of each (column, prefix) query over the block's values of the column."""
    return column_digits(raw.numeric, queries, round_)


def _medians(client: Any, futures: list[Any], counts: NDArray[np.int64],
             timeout: float) -> NDArray[np.float64]:
    """Each column's median over all blocks, by selection of its middle order keys."""

    def count(asked: list[tuple[int, int]], round_: int) -> NDArray[np.int64]:
        return reduce(operator.add, _map(client, futures, _digits, asked, round_,
                                         timeout=timeout))

    return medians(count, counts)


def _encoding_inputs(raw: RawBlock, wide: list[Categorical], n_classes: int,
                     slices: list[NDArray[np.int8]]) -> tuple[Any, ...]:
    return ([c.codes(raw.frame.iloc[:, c.column]) for c in wide],
            target_columns(raw.targets, n_classes), block_labels(slices, raw.targets))


def _held_out(raw: RawBlock, n_classes: int,
              slices: list[NDArray[np.signedinteger[Any]]]) -> tuple[NDArray[np.int64], ...]:
    return kept_per_class(block_labels(slices, raw.targets), raw.targets, n_classes)


def _prepared(raw: RawBlock, features: Features, cross: list[NDArray[np.float64]] | None,
              folds: list[NDArray[np.int8]] | None, class_weights: NDArray[np.float64] | None,
              held: list[NDArray[np.signedinteger[Any]]] | None,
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


def sharded_inputs(client: Any, est: Any, X: Any, y: Any, sample_weight: Any, eval_set: Any,
                   classes: Any, categorical: NDArray[np.intp], stopping: Any, seed: int,
                   timeout: float) -> Inputs:
    """The training and validation blocks as the shards take them and the features learnt,
    as `est.fit` learns them on the computed collections; `stopping(n_rows)` tells whether
    the fit stops early. What was made on the cluster is cancelled if anything fails."""
    learning = _Learning(client, est, classes, categorical, seed, timeout)
    try:
        return learning.inputs(X, y, sample_weight, eval_set, stopping)
    except BaseException:
        client.cancel(learning.made)
        raise


class _Learning:
    """One data-parallel fit's learning of its inputs, step by step as `fit` learns them."""

    def __init__(self, client: Any, est: Any, classes: Any, categorical: NDArray[np.intp],
                 seed: int, timeout: float) -> None:
        self.client, self.est, self.seed, self.timeout = client, est, seed, timeout
        self.classes, self.categorical = classes, categorical
        self.n_classes = 0 if classes is None else len(classes)
        self.made: list[Any] = []

    def map(self, futures: list[Any], function: Any, *args: Any,
            each: list[tuple[Any, ...]] | None = None) -> list[Any]:
        return _map(self.client, futures, function, *args, each=each, timeout=self.timeout)

    def submit(self, function: Any, *args: Any) -> Any:
        future = self.client.submit(function, *args, pure=False)
        self.made.append(future)
        return future

    def raw(self, X: Any, y: Any, w: Any, name: str) -> Blocks:
        blocks = raw_blocks(self.client, X, y, w, self.classes, self.categorical, name)
        self.made += blocks.futures
        return blocks

    def inputs(self, X: Any, y: Any, sample_weight: Any, eval_set: Any,
               stopping: Any) -> Inputs:
        est = self.est
        raw = self.raw(X, y, sample_weight, "X")
        summaries = self.map(raw.futures, _summary, self.n_classes, est.missing,
                             self.categorical)
        total = _total(summaries)
        n = int(total.rows.sum())
        if n == 0:
            raise ValueError("X holds no rows: the data-parallel fit needs at least one")
        # Rows per block: by class (a classifier's), and in all.
        by_class = np.array([s.rows for s in summaries])
        by_block = by_class.sum(axis=1, keepdims=True)
        # A class's first row: the smallest over the blocks that hold one.
        first = np.full(self.n_classes, n, dtype=np.int64)
        for offset, s in zip(raw.offsets, summaries):
            first = np.where(s.first >= 0, np.minimum(first, offset + s.first), first)

        fill = None
        if est.missing == "mean":
            assert total.sums is not None
            fill = np.array([ratio(int(t), int(c)) if c else 0.0
                             for t, c in zip(total.sums, total.values)])
        elif est.missing == "median":
            fill = _medians(self.client, raw.futures, total.values, self.timeout)
        indicated = (np.flatnonzero(total.values < n) if fill is not None
                     and est.missing_indicator else np.empty(0, dtype=np.intp))
        encodings = [Categorical.from_levels(int(j), [s.levels[i] for s in summaries])
                     for i, j in enumerate(self.categorical)]

        val_raw = None
        held: list[list[NDArray[np.signedinteger[Any]]]] | None = None
        moved = np.empty(0, dtype=np.int64)
        stops = stopping(n)
        low, high = total.low, total.high
        if eval_set is not None:
            val_raw = self.raw(eval_set[0], eval_set[1], None, "X_val")
            if val_raw.rows == 0:
                raise ValueError("eval_set must hold at least one row")
            if not self.n_classes:
                checked = _total(self.map(val_raw.futures, _summary, 0, "as_is",
                                          np.empty(0, dtype=np.intp)))
                low, high = min(low, checked.low), max(high, checked.high)
            rows = max(n, val_raw.rows)
        elif stops:
            held, moved, n_val = self._held_out(raw, total.rows, by_class, by_block)
            stops = held is not None
            rows = max(n - n_val, n_val) if stops else n
        else:
            rows = n
        if not self.n_classes:
            # As in process: the training and validation targets, after the split.
            check_target_spread(low, high, rows)

        cross, folds = self._cross_fitted(raw, encodings, total.rows, first, by_class,
                                          by_block)
        features = Features(len(total.values) + len(encodings), est.missing,
                            with_target_tables(encodings, cross), fill, indicated)
        class_weights = est.class_weights(total.rows) if self.n_classes else None
        prepared = [self.submit(_prepared, f, features, cross,
                                None if folds is None else folds[b], class_weights,
                                None if held is None else held[b], moved)
                    for b, f in enumerate(raw.futures)]
        train = self._part(prepared, 0)
        if held is not None:
            val = self._part(prepared, 1)
        elif val_raw is not None:
            val = Blocks([self.submit(_validation, f, features) for f in val_raw.futures],
                         val_raw.offsets, val_raw.rows)
        else:
            val = Blocks([], [], 0)
        # The checked blocks are let go (not cancelled, which would cancel what depends on
        # them): the scheduler keeps their tasks to compute them again for a lost worker.
        return Inputs(train, val, features, stops)

    def _held_out(self, raw: Blocks, counts: NDArray[np.int64], by_class: NDArray[np.int64],
                  by_block: NDArray[np.int64]) -> tuple[Any, NDArray[np.int64], int]:
        """Each block's slices of the held-out positions, the positions moved back to
        training and the held-out row count; no slices when no row is held out."""
        moved = np.empty(0, dtype=np.int64)
        sequences = self.est._held_out_sequences(counts, self.seed)
        if sequences is None:
            return None, moved, 0
        held = block_slices(sequences, by_class if len(sequences) > 1 else by_block)
        if self.n_classes:
            found = self.map(raw.futures, _held_out, self.n_classes, each=[(h,) for h in held])
            moved = moved_positions(np.sum([kept for kept, _ in found], axis=0),
                                    np.minimum.reduce([first for _, first in found]))
        n_val = sum(int((s >= 0).sum()) for s in sequences) - len(moved)
        return (held if n_val else None), moved, n_val

    def _cross_fitted(self, raw: Blocks, encodings: list[Categorical], counts: Any,
                      first: NDArray[np.int64], by_class: NDArray[np.int64],
                      by_block: NDArray[np.int64]) -> tuple[Any, Any]:
        """The target-encoding tables per fit of the wide columns, and each block's slices
        of the folds; None without a wide column."""
        wide = [e for e in encodings if e.wide]
        if not wide:
            return None, None
        # Folds stratified by class for three classes or more, as in process.
        stratified = self.n_classes > 2
        if not stratified:
            counts, first = np.array([int(counts.sum())]), np.zeros(1, dtype=np.int64)
        folds = block_slices(fold_sequences(counts, first, FOLDS, self.seed, stratified),
                             by_class if stratified else by_block)
        inputs = [self.client.submit(_encoding_inputs, f, wide, self.n_classes, s,
                                     pure=False) for f, s in zip(raw.futures, folds)]
        cross = cross_fitted_tables(lambda function, *args: self.map(inputs, function, *args),
                                    [len(e.table) for e in wide])
        self.client.cancel(inputs)  # nothing depends on them
        return cross, folds

    def _part(self, prepared: list[Any], index: int) -> Blocks:
        """The training (0) or held-out (1) part of the prepared blocks."""
        futures = [self.submit(operator.getitem, f, index) for f in prepared]
        rows = [int(r) for r in self.map(futures, _length)]
        offsets = np.concatenate([[0], np.cumsum(rows)[:-1]]).astype(int).tolist()
        return Blocks(futures, offsets if rows else [], sum(rows))


def _length(block: tuple[Any, ...]) -> int:
    return len(block[1])
