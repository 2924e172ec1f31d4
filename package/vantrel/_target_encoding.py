"""Cross-fitted target encoding of categorical columns from sums that are the same bits for any
split of the rows into blocks.

The encoding is scikit-learn's TargetEncoder's with smooth="auto": each level's mean target
shrunk towards the mean over all rows by the ratio of the target's variance to the level's
(an empirical-Bayes estimate); with several classes, one such column per class, of the
indicator of that class. TargetEncoder sums in row order and takes numpy's means; here every
mean, variance and sum of squares is an exact sum rounded once, so that the blocks of a Dask
collection give the in-process encoding. Each training row is encoded by the statistics of
the folds other than its own; later rows by those of all rows.

The statistics come in two passes over the blocks (the sums of squares need the means), each
a function of one block's inputs (its codes, target columns and folds) whose results add up
over blocks (`add`)."""

from __future__ import annotations

from collections.abc import Callable
from functools import reduce
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ._exact import exact_sums, ratio

FOLDS = 5
# The fits: one leaving out each fold, then one on all rows.
FITS = FOLDS + 1

# A block's codes (one array per column), target columns and fold of each row.
BlockInputs = tuple[list[NDArray[np.intp]], NDArray[np.float64], NDArray[np.int8]]
MapBlocks = Callable[..., list[Any]]


def target_columns(targets: NDArray[Any], n_classes: int) -> NDArray[np.float64]:
    """The encoded columns' targets: the indicator of each class for three or more classes,
    else the targets (two classes as 0/1)."""
    if n_classes > 2:
        return (targets[:, None] == np.arange(n_classes)).astype(np.float64)
    return np.asarray(targets, dtype=np.float64)[:, None]


def add(a: Any, b: Any) -> Any:
    """Two blocks' statistics added: tuples and lists by element, arrays (of ints, or of Python
    ints for the exact sums) by element."""
    if isinstance(a, (tuple, list)):
        return type(a)(add(x, y) for x, y in zip(a, b))
    return a + b


def _grouped(values: NDArray[np.float64], groups: NDArray[np.intp], n_groups: int,
             shape: tuple[int, ...]) -> NDArray[Any]:
    """Exact sums of the values' columns by row group, as Python ints in an array of
    `shape` (groups, then columns)."""
    width = values.shape[1]
    keys = groups[:, None] * width + np.arange(width)
    return np.array(exact_sums(values, keys, n_groups * width), dtype=object).reshape(shape)


def first_sums(inputs: BlockInputs, sizes: list[int]) -> tuple[Any, ...]:
    """Rows and target sums per fold, and per column its rows and sums per fold and code."""
    codes, Y, folds = inputs
    width = Y.shape[1]
    fold = folds.astype(np.intp)
    rows = np.bincount(fold, minlength=FOLDS).astype(np.int64)
    sums = _grouped(Y, fold, FOLDS, (FOLDS, width))
    columns = []
    for c, size in zip(codes, sizes):
        key = fold * size + c
        counts = np.bincount(key, minlength=FOLDS * size).astype(np.int64)
        columns.append((counts.reshape(FOLDS, size),
                        _grouped(Y, key, FOLDS * size, (FOLDS, size, width))))
    return rows, sums, columns


def _by_fit(per_fold: NDArray[Any]) -> NDArray[Any]:
    """Statistics per fold as statistics per fit: all folds but one, then all."""
    total = per_fold.sum(axis=0)
    return np.concatenate([total[None] - per_fold, total[None]])


def _means(sums: NDArray[Any], counts: NDArray[np.int64]) -> NDArray[np.float64]:
    """The rounded means of exact sums (0 where there are no rows)."""
    counts = np.broadcast_to(counts, sums.shape)
    return np.array([ratio(int(s), int(n)) if n else 0.0
                     for s, n in zip(sums.ravel(), counts.ravel())]).reshape(sums.shape)


def means(first: tuple[Any, ...]) -> tuple[NDArray[np.float64], list[NDArray[np.float64]]]:
    """The target's mean per fit and class column, and each level's, from `first_sums`."""
    rows, sums, columns = first
    rows = _by_fit(rows)
    target = _means(_by_fit(sums), rows[:, None])
    levels = [_means(_by_fit(s), _by_fit(n)[:, :, None]) for n, s in columns]
    return target, levels


def second_sums(inputs: BlockInputs, target_means: NDArray[np.float64],
                level_means: list[NDArray[np.float64]]) -> tuple[Any, ...]:
    """Per fit, the squared deviations from the target's mean (for its variance) and per
    column from each level's mean, summed by code."""
    codes, Y, folds = inputs
    width = Y.shape[1]
    squares = []
    columns: list[list[Any]] = [[] for _ in codes]
    for fit in range(FITS):
        rows = folds != fit if fit < FOLDS else slice(None)
        y = Y[rows]
        deviation = y - target_means[fit]
        squares.append(_grouped(deviation * deviation, np.zeros(len(y), np.intp), 1, (width,)))
        for i, (c, level) in enumerate(zip(codes, level_means)):
            deviation = y - level[fit][c[rows]]
            size = level.shape[1]
            columns[i].append(_grouped(deviation * deviation, c[rows], size, (size, width)))
    return np.array(squares), [np.array(c) for c in columns]


def tables(first: tuple[Any, ...], second: tuple[Any, ...]) -> list[NDArray[np.float64]]:
    """Each column's encoding per fit, code and class column: shape (FITS, codes, width)."""
    target, levels = means(first)
    rows = _by_fit(first[0])
    variance = _means(second[0], rows[:, None])
    out = []
    for (counts, _), level, squares in zip(first[2], levels, second[1]):
        n = _by_fit(counts)[:, :, None].astype(np.float64)
        spread = np.array([ratio(int(s), 1) for s in squares.ravel()]).reshape(squares.shape)
        var = variance[:, None, :]
        with np.errstate(divide="ignore", invalid="ignore"):
            shrink = var * n / (var * n + spread / n)
        prior = np.broadcast_to(target[:, None, :], shrink.shape)
        out.append(np.where(np.isnan(shrink), prior,
                            shrink * level + (1 - shrink) * prior))
    return out


def cross_fitted_tables(map_blocks: MapBlocks, sizes: list[int]) -> list[NDArray[np.float64]]:
    """The encoding tables of columns with `sizes` codes, from the blocks that
    `map_blocks(function, *arguments)` applies a block function to (one result per block)."""
    first = reduce(add, map_blocks(first_sums, sizes))
    target, levels = means(first)
    second = reduce(add, map_blocks(second_sums, target, levels))
    return tables(first, second)

