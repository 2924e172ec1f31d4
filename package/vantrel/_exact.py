"""Statistics of columns that come out the same bits however the rows are split into blocks.

Sums are exact integers (every finite float64 is an integer multiple of 2**-1074), added over
blocks in any order and rounded once; order statistics are the k-th smallest of a total order
on float64 (-0.0 before +0.0), found by selection, which no split of the rows can change."""

from __future__ import annotations

from collections.abc import Callable

import numpy as np
from numpy.typing import NDArray

# Every finite float64 is an integer times 2**-SCALE.
SCALE = 1074

# Values per pass, few enough to stay in the cache; a bin's sum of halves of 27 bits stays
# exact in float64 (below 2**53), and its total over the passes in an int64.
_CHUNK = 1 << 20
_FRACTION = np.uint64((1 << 52) - 1)
_SIGN = np.uint64(1 << 63)


def exact_sums(values: NDArray[np.float64], groups: NDArray[np.intp],
               n_groups: int) -> list[int]:
    """The exact sum of the values of each group 0..n_groups-1, times 2**SCALE; `groups`
    is broadcast against `values` (np.arange(d) groups a matrix by column). NaN values are
    left out; values are otherwise finite."""
    values = np.asarray(values, dtype=np.float64)
    groups = np.broadcast_to(np.asarray(groups, dtype=np.intp), values.shape)
    rows = max(1, _CHUNK // max(1, int(np.prod(values.shape[1:]))))
    chunks = range(0, len(values), rows)

    # Mostly zeros (one-hot columns): only the values that add anything are read.
    mostly_zeros = 2 * np.count_nonzero(values) < values.size

    def exponent_fields(start: int) -> tuple[NDArray[np.uint64], NDArray[np.intp],
                                             NDArray[np.intp]]:
        part = values[start:start + rows]
        chunk_groups = groups[start:start + rows]
        if mostly_zeros:
            kept = part != 0.0
            part, chunk_groups = part[kept], chunk_groups[kept]
        bits = np.ascontiguousarray(part).view(np.uint64).ravel()
        return bits, ((bits >> np.uint64(52)) & np.uint64(0x7FF)).astype(np.intp), chunk_groups

    seen = np.zeros(2048, dtype=bool)
    for start in chunks:
        seen[exponent_fields(start)[1]] = True
    seen[0x7FF] = False  # NaN
    exponents = np.flatnonzero(seen)
    position = np.zeros(2048, dtype=np.intp)
    position[exponents] = np.arange(len(exponents))
    size = n_groups * len(exponents)
    high_total = np.zeros(size, dtype=np.int64)
    low_total = np.zeros(size, dtype=np.int64)
    for start in chunks:
        bits, field, chunk_groups = exponent_fields(start)
        # |value| = m * 2**(max(field, 1) - 1075) with m < 2**53, summed as two halves.
        m = (bits & _FRACTION) | ((field != 0).astype(np.uint64) << np.uint64(52))
        m[field == 0x7FF] = 0
        hi = (m >> np.uint64(26)).astype(np.float64)
        lo = (m & np.uint64((1 << 26) - 1)).astype(np.float64)
        negative = (bits & _SIGN) != 0
        hi[negative] *= -1.0
        lo[negative] *= -1.0
        keys = chunk_groups.ravel() * len(exponents) + position[field]
        high_total += np.bincount(keys, weights=hi, minlength=size).astype(np.int64)
        low_total += np.bincount(keys, weights=lo, minlength=size).astype(np.int64)
    totals = [0] * n_groups
    for key in np.flatnonzero((high_total != 0) | (low_total != 0)):
        group, e = divmod(int(key), len(exponents))
        shift = max(int(exponents[e]), 1) - 1
        totals[group] += ((int(high_total[key]) << 26) + int(low_total[key])) << shift
    return totals


def ratio(total: int, count: int) -> float:
    """total * 2**-SCALE / count, correctly rounded (Python's division of integers is)."""
    return total / (count << SCALE)


def order_keys(values: NDArray[np.float64]) -> NDArray[np.uint64]:
    """Unsigned keys in the order of the values, -0.0 before +0.0 (no NaN among them)."""
    bits = np.ascontiguousarray(values, dtype=np.float64).view(np.uint64)
    return np.where((bits & _SIGN) != 0, ~bits, bits | _SIGN)


def key_value(key: int) -> float:
    """The value of an order key."""
    bits = np.uint64(key)
    bits = bits ^ _SIGN if bits & _SIGN else ~bits
    return float(np.array([bits], dtype=np.uint64).view(np.float64)[0])


def median_of(low: float, high: float) -> float:
    """The median from the middle order statistics (equal for an odd count)."""
    return low if low == high else low / 2 + high / 2


# Selection by digits: 8 rounds of 8 bits, most significant first.
DIGIT_BITS = 8
ROUNDS = 64 // DIGIT_BITS


def digit_counts(keys: NDArray[np.uint64], prefix: int, round_: int) -> NDArray[np.int64]:
    """How many of `keys` begin with the `round_` digits `prefix`, by their next digit."""
    shift = 64 - DIGIT_BITS * (round_ + 1)
    if round_:
        keys = keys[(keys >> np.uint64(shift + DIGIT_BITS)) == np.uint64(prefix)]
    digits = ((keys >> np.uint64(shift)) & np.uint64((1 << DIGIT_BITS) - 1)).astype(np.intp)
    return np.bincount(digits, minlength=1 << DIGIT_BITS).astype(np.int64)


def select(count: Callable[[list[tuple[int, int]], int], NDArray[np.int64]],
           queries: list[tuple[int, int]]) -> list[int]:
    """The order key of rank r among the values of column j, for each query (j, r), by
    selection: `count(asked, round_)` gives, for each (column, prefix) asked, `digit_counts`
    over all the values (of every block)."""
    prefixes = [0] * len(queries)
    ranks = [rank for _, rank in queries]
    for round_ in range(ROUNDS):
        found = count([(j, p) for (j, _), p in zip(queries, prefixes)], round_)
        for q in range(len(queries)):
            prefixes[q], ranks[q] = _next_digit(found[q], prefixes[q], ranks[q])
    return prefixes


def _next_digit(counts: NDArray[np.int64], prefix: int, rank: int) -> tuple[int, int]:
    """The prefix extended by the digit that holds the key of `rank` (0-based among the keys
    with the prefix), and that key's rank among those with the extended prefix."""
    below = np.cumsum(counts)
    digit = int(np.searchsorted(below, rank, side="right"))
    return (prefix << DIGIT_BITS) | digit, rank - (int(below[digit - 1]) if digit else 0)


def column_digits(numeric: NDArray[np.float64], queries: list[tuple[int, int]],
                  round_: int) -> NDArray[np.int64]:
    """`digit_counts` of the non-missing values of a block's column j for each query
    (j, prefix), one row per query."""
    keys: dict[int, NDArray[np.uint64]] = {}
    out = np.zeros((len(queries), 1 << DIGIT_BITS), dtype=np.int64)
    for q, (j, prefix) in enumerate(queries):
        if j not in keys:
            column = numeric[:, j]
            keys[j] = order_keys(column[~np.isnan(column)])
        out[q] = digit_counts(keys[j], prefix, round_)
    return out


def medians(count: Callable[[list[tuple[int, int]], int], NDArray[np.int64]],
            counts: NDArray[np.int64]) -> NDArray[np.float64]:
    """Each column's median (0 without values) by selection, from `count` as `select` takes
    it and the columns' numbers of values."""
    queries = [(j, rank) for j, n in enumerate(counts) if n
               for rank in ((int(n) - 1) // 2, int(n) // 2)]
    keys = select(count, queries)
    fill = np.zeros(len(counts))
    for q in range(0, len(queries), 2):
        fill[queries[q][0]] = median_of(key_value(keys[q]), key_value(keys[q + 1]))
    return fill
