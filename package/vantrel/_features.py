"""The user's columns as the engine's features: missing values filled, categorical columns
encoded. `Features` learns the transformation at fit, applies it to every later input, and
turns to and from JSON data for the model file and the Dask workers."""

from __future__ import annotations

from dataclasses import dataclass, replace
from typing import Any

import numpy as np
from numpy.typing import NDArray
from sklearn.utils.validation import check_array

from ._exact import exact_sums, key_value, median_of, order_keys, ratio
from ._row_split import block_labels, fold_sequences
from ._target_encoding import FITS, FOLDS, cross_fitted_tables, target_columns

MISSING = ("mean", "median", "as_is")

# A categorical column with at most this many levels (a missing value counting as one) is
# one-hot encoded; one with more is target encoded. On the sets with text columns
# (bench/README.md) target encoding did as well or better from three levels on: SEFR weighs a
# 0/1 column by the difference of its class means, which overstates a rare level.
MAX_ONE_HOT_LEVELS = 2

# check_array's arguments for the numbers the engine takes: float64 rows, NaN allowed.
NUMBERS: dict[str, Any] = {"dtype": np.float64, "order": "C", "ensure_all_finite": "allow-nan"}


def _pandas() -> Any:
    try:
        import pandas
    except ImportError as error:
        raise ImportError("categorical columns need pandas: pip install pandas") from error
    return pandas


def is_frame(X: Any) -> bool:
    return hasattr(X, "dtypes") and hasattr(X, "iloc") and getattr(X, "ndim", 0) == 2


def categorical_columns(X: Any, categorical_features: Any) -> NDArray[np.intp]:
    """The user's columns to encode, in order: a DataFrame's columns of dtype category, object
    or string, and those `categorical_features` names (by name, index or boolean mask)."""
    found: set[int] = set()
    if is_frame(X):
        pd = _pandas()
        for j, dtype in enumerate(X.dtypes):
            if (isinstance(dtype, pd.CategoricalDtype) or pd.api.types.is_object_dtype(dtype)
                    or pd.api.types.is_string_dtype(dtype)):
                found.add(j)
    if categorical_features is not None and len(categorical_features):
        found.update(_named_columns(X, list(categorical_features)))
    return np.array(sorted(found), dtype=np.intp)


def _named_columns(X: Any, named: list[Any]) -> list[int]:
    d = X.shape[1] if is_frame(X) else (np.shape(X)[1] if np.ndim(X) == 2 else None)
    if d is None:
        return []  # not a table: the input checks that follow say so
    if all(isinstance(v, (bool, np.bool_)) for v in named):
        if len(named) != d:
            raise ValueError("categorical_features as a boolean mask needs one value per column "
                             f"of X ({d}); got {len(named)}")
        return [j for j, v in enumerate(named) if v]
    if all(isinstance(v, str) for v in named):
        columns = list(X.columns) if is_frame(X) else []
        unknown = [v for v in named if v not in columns]
        if unknown:
            raise ValueError(f"categorical_features names columns that X does not have: "
                             f"{unknown[:10]}" + ("" if is_frame(X) else
                                                  " (column names need X as a DataFrame)"))
        return [columns.index(v) for v in named]
    outside = [int(v) for v in named if not 0 <= v < d]
    if outside:
        raise ValueError(f"categorical_features holds column indices outside 0..{d - 1}: "
                         f"{outside[:10]}")
    return [int(v) for v in named]


def as_frame(X: Any, **check: Any) -> Any:
    """X as a DataFrame whose columns are converted one by one: a DataFrame as it is, anything
    else checked as a 2-D table keeping its values (an array's dtype, or Python objects)."""
    pd = _pandas()
    if is_frame(X):
        return X
    dtype = None if isinstance(X, np.ndarray) else object
    return pd.DataFrame(check_array(X, dtype=dtype, ensure_all_finite=False, **check))


def numeric_part(frame: Any, columns: NDArray[np.intp]) -> Any:
    """The table's columns `columns` for check_array, which cannot take a DataFrame without
    columns."""
    return frame.iloc[:, columns] if len(columns) else np.empty((len(frame), 0))


@dataclass
class Categorical:
    """The encoding of one categorical column.

    `table` holds a row of encoded values for each level, then one for a missing value, then
    one for a level not seen at fit; a missing value not seen at fit is encoded as unseen.
    """

    column: int
    numbers: bool  # levels are numbers (compared as float64), else strings
    levels: NDArray[Any]  # sorted, without a missing value
    missing_level: bool  # a missing value was seen at fit: a level of its own
    target: bool  # target encoded, else one-hot
    table: NDArray[np.float64]

    @staticmethod
    def one_hot_table(levels: int, missing_level: bool) -> NDArray[np.float64]:
        width = levels + missing_level
        table = np.zeros((levels + 2, width))
        table[np.arange(width), np.arange(width)] = 1.0
        return table

    def codes(self, values: Any) -> NDArray[np.intp]:
        """Row of `table` for each value of a column."""
        pd = _pandas()
        # Each distinct value is converted and looked up once.
        found, distinct = pd.factorize(values)
        rows = pd.Index(self.levels).get_indexer(_keys(distinct, self.numbers))
        rows[rows < 0] = len(self.levels) + 1
        missing_row = len(self.levels) + (not self.missing_level)
        return np.where(found < 0, missing_row, rows[found])

    @staticmethod
    def levels_of(values: Any) -> tuple[bool, NDArray[Any], bool]:
        """What a column's values (all, or a block of them) tell of its levels: whether they
        are numbers (by the column's dtype), the distinct levels, and whether a value is
        missing."""
        pd = _pandas()
        series = pd.Series(values)
        dtype = series.dtype
        if isinstance(dtype, pd.CategoricalDtype):
            dtype = dtype.categories.dtype
        numbers = bool(pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_bool_dtype(dtype))
        found, distinct = pd.factorize(series)
        return numbers, np.unique(_keys(distinct, numbers)), bool((found < 0).any())

    @classmethod
    def from_levels(cls, column: int, parts: list[tuple[bool, NDArray[Any], bool]]) -> Categorical:
        """The one-hot encoding of a column from `levels_of` of each block of its values."""
        numbers = {p[0] for p in parts}
        if len(numbers) > 1:
            raise ValueError(f"categorical column {column} holds numbers in some blocks and "
                             "other values in others: give it one dtype")
        levels = np.unique(np.concatenate([p[1] for p in parts]))
        missing_level = any(p[2] for p in parts)
        return cls(column, numbers.pop(), levels, missing_level, False,
                   cls.one_hot_table(len(levels), missing_level))

    @property
    def wide(self) -> bool:
        """Whether the column has too many levels to be one-hot encoded."""
        return len(self.levels) + self.missing_level > MAX_ONE_HOT_LEVELS

    def to_json(self) -> dict[str, Any]:
        data = {"column": self.column, "numbers": self.numbers, "levels": self.levels.tolist(),
                "missing_level": self.missing_level, "target": self.target}
        if self.target:
            data["table"] = self.table.tolist()
        return data


def _keys(values: Any, numbers: bool) -> NDArray[Any]:
    """Values (none missing) as a column's levels compare: float64, NaN for what is not a
    number, or strings."""
    pd = _pandas()
    values = pd.Series(np.asarray(values, dtype=object))
    if numbers:
        return pd.to_numeric(values, errors="coerce").to_numpy(dtype=np.float64)
    return values.astype(str).to_numpy(dtype=object)


class Features:
    """How the user's columns become the engine's features, learnt at fit.

    The engine's columns are the numeric columns (missing values replaced by their fill value,
    unless `missing` is "as_is"), then the encoding of each categorical column, then, if asked
    for, an indicator (1.0 for a missing value) for each numeric column that had missing values
    at fit.
    Without categorical columns and missing values the engine receives the user's numbers.
    """

    def __init__(self, n_features: int, missing: str, categorical: list[Categorical],
                 fill: NDArray[np.float64] | None, indicated: NDArray[np.intp]) -> None:
        self.n_features = n_features
        self.missing = missing
        self.categorical = categorical
        taken = {c.column for c in categorical}
        self.numeric = np.array([j for j in range(n_features) if j not in taken], dtype=np.intp)
        self.fill = fill
        self.indicated = indicated  # positions among the numeric columns

    @property
    def sources(self) -> NDArray[np.intp]:
        """The user's column of each of the engine's columns."""
        parts = [self.numeric]
        parts += [np.full(c.table.shape[1], c.column, dtype=np.intp) for c in self.categorical]
        parts.append(self.numeric[self.indicated])
        return np.concatenate(parts)

    @classmethod
    def learn(cls, numeric: NDArray[np.float64], frame: Any, categorical: NDArray[np.intp],
              targets: NDArray[Any], n_classes: int, missing: str, indicator: bool,
              seed: int) -> tuple[Features, NDArray[np.float64]]:
        """The transformation of the training data and that data transformed.

        `numeric` holds the numeric columns as float64, `frame` the user's table when there
        are categorical columns; `n_classes` is 0 for regression; `indicator` adds the
        indicator columns. Target-encoded training rows are cross-fitted: each is encoded by
        the levels' statistics over the other folds.
        """
        encodings = [Categorical.from_levels(int(j), [Categorical.levels_of(frame.iloc[:, j])])
                     for j in categorical]
        wide = [e for e in encodings if e.wide]
        folds = cross = None
        if wide:
            counts, first_seen = class_summary(targets, n_classes)
            folds = block_labels(fold_sequences(counts, first_seen, FOLDS, seed, n_classes > 2),
                                 targets)
            inputs = ([e.codes(frame.iloc[:, e.column]) for e in wide],
                      target_columns(targets, n_classes), folds)
            cross = cross_fitted_tables(lambda function, *args: [function(inputs, *args)],
                                        [len(e.table) for e in wide])
        mask = np.isnan(numeric)
        fill = None if missing == "as_is" else _fill_values(numeric, mask, missing)
        indicated = (np.flatnonzero(mask.any(axis=0)) if fill is not None and indicator
                     else np.empty(0, dtype=np.intp))
        features = cls(numeric.shape[1] + len(encodings), missing,
                       with_target_tables(encodings, cross), fill, indicated)
        return features, features.training(numeric, frame, folds, cross)

    def training(self, numeric: NDArray[np.float64], frame: Any, folds: NDArray[np.int8] | None,
                 cross: list[NDArray[np.float64]] | None) -> NDArray[np.float64]:
        """The engine's features of training rows, as `encode` gives them but for the
        target-encoded columns, cross-fitted: a row of fold f takes its level's value of the
        fit without f (`cross` holds those columns' tables per fit, in their order)."""
        tables = iter(cross or [])
        encoded = []
        for c in self.categorical:
            codes = c.codes(frame.iloc[:, c.column])
            encoded.append(next(tables)[folds, codes] if c.target else c.table[codes])
        return self._assemble(numeric, np.isnan(numeric), encoded)

    def transform(self, X: Any, **check: Any) -> NDArray[np.float64]:
        """The engine's features of X, whose columns are the user's columns at fit; `check`
        goes to scikit-learn's input checks (the estimator that names itself in errors)."""
        if not self.categorical:
            return self.encode(check_array(X, **NUMBERS, **check))
        frame = as_frame(X, **check)
        numeric = check_array(numeric_part(frame, self.numeric), **NUMBERS,
                              ensure_min_features=0, **check)
        return self.encode(numeric, frame)

    def encode(self, numeric: NDArray[np.float64], frame: Any = None) -> NDArray[np.float64]:
        """The engine's features from the checked numeric columns and the user's table (None
        without categorical columns)."""
        encoded = [c.table[c.codes(frame.iloc[:, c.column])] for c in self.categorical]
        return self._assemble(numeric, np.isnan(numeric), encoded)

    def _assemble(self, numeric: NDArray[np.float64], mask: NDArray[np.bool_],
                  encoded: list[NDArray[np.float64]]) -> NDArray[np.float64]:
        if self.fill is not None and mask.any():
            filled = np.where(mask, self.fill, numeric)
        else:
            filled = numeric
        if not encoded and not self.indicated.size:
            return filled
        indicators = mask[:, self.indicated].astype(np.float64)
        return np.ascontiguousarray(np.hstack([filled, *encoded, indicators]))

    def to_json(self) -> dict[str, Any]:
        return {
            "n_features": self.n_features,
            "missing": self.missing,
            "fill": None if self.fill is None else self.fill.tolist(),
            "indicated": self.indicated.tolist(),
            "categorical": [c.to_json() for c in self.categorical],
        }


def _fill_values(numeric: NDArray[np.float64], mask: NDArray[np.bool_],
                 missing: str) -> NDArray[np.float64]:
    """The mean or median of each column's values at fit; 0 for a column with none. Both are
    the same bits for any order or split of the rows: the mean is the exact sum correctly
    rounded, the median the middle of a total order (docs/distributed.md)."""
    counts = (~mask).sum(axis=0)
    if missing == "mean":
        sums = exact_sums(numeric, np.arange(numeric.shape[1]), numeric.shape[1])
        return np.array([ratio(total, int(n)) if n else 0.0 for total, n in zip(sums, counts)])
    fill = np.zeros(numeric.shape[1])
    for j, n in enumerate(counts):
        if n:
            middle = [(n - 1) // 2, n // 2]
            keys = np.partition(order_keys(numeric[~mask[:, j], j]), middle)[middle]
            fill[j] = median_of(*(key_value(int(k)) for k in keys))
    return fill


def with_target_tables(encodings: list[Categorical],
                       cross: list[NDArray[np.float64]] | None) -> list[Categorical]:
    """The encodings with each wide column's table of all rows' fit (`cross`, in their order)."""
    tables = iter(cross or [])
    return [replace(e, target=True, table=next(tables)[FITS - 1]) if e.wide else e
            for e in encodings]


def class_summary(targets: NDArray[Any], n_classes: int) -> tuple[NDArray[np.int64], ...]:
    """The rows of each class and the first of each, for folds stratified by class when there
    are more than two; else the rows as one class."""
    if n_classes <= 2:
        return np.array([len(targets)]), np.zeros(1, dtype=np.int64)
    counts = np.bincount(targets, minlength=n_classes)
    first = np.full(n_classes, len(targets), dtype=np.int64)
    present = counts > 0
    first[present] = np.unique(targets, return_index=True)[1]
    return counts, first


class _Reader:
    """Checked fields of the JSON data of `Features`, which may come from an untrusted file."""

    def __init__(self, data: Any, where: str) -> None:
        if not isinstance(data, dict):
            raise self.fault(where, "must be a JSON object")
        self.data, self.where = data, where

    @staticmethod
    def fault(where: str, reason: str) -> ValueError:
        return ValueError(f"model file metadata: {where} {reason}")

    def only(self, *names: str) -> None:
        """Refuses fields besides `names`: a later version's field may change the encoding."""
        unknown = set(self.data) - set(names)
        if unknown:
            raise self.fault(self.where, f"has unknown fields {sorted(unknown)}")

    def get(self, name: str, test: Any, accepted: str) -> Any:
        if name not in self.data or not test(self.data[name]):
            raise self.fault(self.where, f"needs {name!r} as {accepted}")
        return self.data[name]

    def flag(self, name: str) -> bool:
        return bool(self.get(name, lambda v: isinstance(v, bool), "true or false"))

    def count(self, name: str, low: int, high: int) -> int:
        return int(self.get(name, lambda v: _is_index(v) and low <= v <= high,
                            f"an int from {low} to {high}"))

    def indices(self, name: str, stop: int) -> NDArray[np.intp]:
        """A strictly increasing list of ints in 0..stop-1."""
        values = self.get(name, lambda v: isinstance(v, list)
                          and all(_is_index(i) and 0 <= i < stop for i in v)
                          and all(a < b for a, b in zip(v, v[1:])),
                          f"increasing column numbers below {stop}")
        return np.array(values, dtype=np.intp)

    def numbers(self, name: str, length: int, finite: bool) -> NDArray[np.float64]:
        values = self.get(name, lambda v: isinstance(v, list) and len(v) == length
                          and all(_is_number(x) for x in v), f"{length} numbers")
        try:
            array = np.array(values, dtype=np.float64)
        except OverflowError:  # an int beyond float64's range
            raise self.fault(self.where, f"needs {name!r} within float64's range") from None
        if np.isnan(array).any() or (finite and not np.isfinite(array).all()):
            raise self.fault(self.where, f"needs {name!r} without " +
                             ("non-finite values" if finite else "NaN"))
        return array


def _is_index(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _is_number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _categorical_from_json(data: Any, where: str, n_features: int) -> Categorical:
    fields = _Reader(data, where)
    fields.only("column", "numbers", "levels", "missing_level", "target", "table")
    column = fields.count("column", 0, n_features - 1)
    numbers = fields.flag("numbers")
    raw = fields.get("levels", lambda v: isinstance(v, list), "a list")
    if numbers:
        levels = fields.numbers("levels", len(raw), finite=False)
    else:
        if not all(isinstance(v, str) for v in raw):
            raise fields.fault(where, "needs 'levels' as strings")
        levels = np.array(raw, dtype=object)
    if len(set(levels.tolist())) != len(levels):
        raise fields.fault(where, "has repeated levels")
    missing_level = fields.flag("missing_level")
    target = fields.flag("target")
    if not target:
        return Categorical(column, numbers, levels, missing_level, False,
                           Categorical.one_hot_table(len(levels), missing_level))
    rows = fields.get("table", lambda v: isinstance(v, list) and len(v) == len(levels) + 2
                      and all(isinstance(r, list) and r for r in v),
                      f"{len(levels) + 2} rows of numbers")
    width = len(rows[0])
    table = np.array([_Reader({"row": r}, where).numbers("row", width, finite=True)
                      for r in rows])
    return Categorical(column, numbers, levels, missing_level, True, table)


def features_from_json(data: Any) -> Features:
    """`Features.to_json`'s data, checked field by field."""
    fields = _Reader(data, "'features'")
    fields.only("n_features", "missing", "fill", "indicated", "categorical")
    n_features = fields.count("n_features", 1, 2**31 - 1)
    missing = fields.get("missing", lambda v: v in MISSING, f"one of {MISSING}")
    entries = fields.get("categorical", lambda v: isinstance(v, list), "a list")
    categorical = [_categorical_from_json(e, f"'features' categorical column {i}", n_features)
                   for i, e in enumerate(entries)]
    columns = [c.column for c in categorical]
    if any(a >= b for a, b in zip(columns, columns[1:])):
        raise fields.fault("'features'", "lists its categorical columns out of order")
    n_numeric = n_features - len(categorical)
    if missing == "as_is":
        fill = fields.get("fill", lambda v: v is None, "null")
        indicated = fields.indices("indicated", 0)
    else:
        fill = fields.numbers("fill", n_numeric, finite=True)
        indicated = fields.indices("indicated", n_numeric)
    return Features(n_features, missing, categorical, fill, indicated)
