"""Rows assigned to the folds of cross-fitting and to the held-out validation set by their
global index, so that every block of a partitioned collection gives its rows the labels they
get in one array.

A stratified assignment is a sequence of labels for each class, over that class's rows in row
order: a row's label is the one at its rank among its class's rows. scikit-learn's splitters
see the targets only through the class counts, the order in which the classes first appear
and each row's rank within its class, so they are run once on a stand-in target with those
properties; the sequences are their labels of the real rows."""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray
from sklearn.model_selection import KFold, StratifiedKFold, train_test_split


def fold_sequences(counts: NDArray[np.int64], first_seen: NDArray[np.int64], n_folds: int,
                   seed: int, stratified: bool) -> list[NDArray[np.int8]]:
    """The folds of shuffled k-fold cross-fitting: one sequence over all rows, or one per class
    (StratifiedKFold) when `stratified`; `first_seen` holds each class's first row."""
    n = int(counts.sum())
    order = np.argsort(first_seen, kind="stable") if stratified else np.zeros(1, np.intp)
    stand_in = np.repeat(order, counts[order])
    splitter = (StratifiedKFold if stratified else KFold)(n_folds, shuffle=True,
                                                          random_state=seed)
    folds = np.empty(n, dtype=np.int8)
    for fold, (_, test) in enumerate(splitter.split(np.empty((n, 0)), stand_in)):
        folds[test] = fold
    return _by_class(folds, stand_in, len(counts))


def held_out_sequences(counts: NDArray[np.int64], fraction: float, seed: int,
                       stratified: bool) -> list[NDArray[np.signedinteger[Any]]]:
    """Where train_test_split puts each row in its (shuffled) test part, -1 for a training
    row: one sequence over all rows, or one per class when `stratified`."""
    n = int(counts.sum())
    stand_in = np.repeat(np.arange(len(counts)), counts)
    _, test = train_test_split(np.arange(n), test_size=fraction, random_state=seed,
                               stratify=stand_in if stratified else None)
    # Four bytes a row travel to the blocks while the positions fit.
    position: NDArray[np.signedinteger[Any]] = np.full(
        n, -1, dtype=np.int32 if n < 2**31 else np.int64)
    position[test] = np.arange(len(test))
    return _by_class(position, stand_in, len(counts)) if stratified else [position]


def _by_class(labels: NDArray[Any], stand_in: NDArray[np.intp],
              n_classes: int) -> list[NDArray[Any]]:
    if n_classes == 1:
        return [labels]
    return [labels[stand_in == k] for k in range(n_classes)]


def block_slices(sequences: list[NDArray[Any]],
                 block_counts: NDArray[np.int64]) -> list[list[NDArray[Any]]]:
    """Each block's part of the sequences, from the blocks' rows per class (blocks by rows,
    one column per sequence), in row order."""
    ends = np.cumsum(block_counts, axis=0)
    starts = ends - block_counts
    return [[sequence[s:e] for sequence, s, e in zip(sequences, start, end)]
            for start, end in zip(starts, ends)]


def block_labels(slices: list[NDArray[Any]], classes: NDArray[np.int64]) -> NDArray[Any]:
    """The labels of a block's rows from its slices and its rows' classes (with one sequence
    for all rows, the classes are not looked at)."""
    if len(slices) == 1:
        return slices[0]
    labels = np.empty(len(classes), dtype=slices[0].dtype)
    for k, part in enumerate(slices):
        labels[classes == k] = part
    return labels


def kept_per_class(position: NDArray[np.signedinteger[Any]], classes: NDArray[np.int64],
                   n_classes: int) -> tuple[NDArray[np.int64], NDArray[np.int64]]:
    """Of rows with their `held_out_sequences` positions: the training rows of each class and
    the first test position of each class (the largest int64 when none)."""
    held = position >= 0
    kept = np.bincount(classes[~held], minlength=n_classes).astype(np.int64)
    first = np.full(n_classes, np.iinfo(np.int64).max)
    np.minimum.at(first, classes[held], position[held])
    return kept, first


def moved_positions(kept: NDArray[np.int64], first: NDArray[np.int64]) -> NDArray[np.int64]:
    """The test positions that go back to training: for each class without a training row,
    its first one in the test part, so that the model has every class."""
    return first[kept == 0]


def held_rows(position: NDArray[np.signedinteger[Any]], moved: NDArray[np.int64]) -> NDArray[np.bool_]:
    """The rows held out for validation."""
    return (position >= 0) & ~np.isin(position, moved)
