"""What the two estimators share: parameters and their checks, input validation, the validation
split of early stopping, training through the engine and the fitted attributes."""

from __future__ import annotations

import math
import numbers
import os
import reprlib
import types
from collections.abc import Callable, Iterator
from typing import Any, TypeVar, Union

import numpy as np
from joblib import effective_n_jobs
from numpy.typing import ArrayLike, NDArray
from ._typed_bases import BaseEstimator
from sklearn.model_selection import train_test_split
from sklearn.utils import check_random_state
from sklearn.utils.validation import (_check_sample_weight, check_is_fitted, check_X_y,
                                      validate_data)

from ._features import (MISSING, NUMBERS, Features, as_frame, categorical_columns,
                        numeric_part)
from ._metadata import metadata
from ._progress import ending, progress

# early_stopping="auto" turns early stopping on from this many training rows.
AUTO_EARLY_STOPPING_ROWS = 10_000

SPLIT_MODES = ("sefr_only", "axis_fallback", "hybrid_sampled", "hybrid")
LEARNERS = ("exact", "hist")

# The hyper-parameters of the core, passed to the engine by these names.
CORE_PARAMETERS = ("n_estimators", "learning_rate", "max_depth", "min_samples_leaf",
                   "min_samples_split", "subsample", "split_mode", "reg_lambda", "random_state")

_INT32_MAX = 2**31 - 1

Estimator = TypeVar("Estimator", bound="VantrelEstimator")
EvalSet = Union[tuple[ArrayLike, ArrayLike], list[tuple[ArrayLike, ArrayLike]]]

# scikit-learn's estimator checks that the algorithm cannot meet by its nature, with the reason;
# the tests pass them to parametrize_with_checks as expected failures.
EXPECTED_FAILED_CHECKS = {
    "check_sample_weight_equivalence_on_dense_data": (
        "weights scale the gradient statistics only: min_samples_leaf and min_samples_split "
        "count rows, and a node's feature ranges and split candidates are taken over its "
        "rows, so a weight of 2 is not the same as a repeated row"),
}

PARAMETERS_DOC = """\
    n_estimators : int, default=1000
        Number of boosting iterations (the upper bound when early stopping or `time_limit` ends
        training sooner). The core's default is 100, without early stopping.
    learning_rate : float, default=0.1
        Shrinkage applied to every tree's output; must be positive.
    max_depth : int, default=5
        Maximum depth of each tree (0 gives single-leaf trees). The core's default is 3.
    min_samples_leaf : int, default=10
        Minimum number of training rows in a leaf.
    min_samples_split : int, default=2
        Minimum number of rows a node needs to be split.
    subsample : float, default=1.0
        Fraction of the rows each tree is grown on, in (0, 1].
    split_mode : {"hybrid_sampled", "hybrid", "axis_fallback", "sefr_only"}, default="hybrid_sampled"
        How a node chooses between its oblique split (the SEFR hyperplane over all features,
        computed at every node in every mode) and axis-aligned threshold splits, which are
        scored with the same gain:

        - "hybrid_sampled": the best threshold on a random sample of floor(sqrt(n_features))
          features competes with the SEFR split; the larger gain wins, SEFR on ties. About 1.5
          times the fit time of "sefr_only". A good default: the axis candidates catch the
          single-feature structure (thresholds on one column, binary columns) that an oblique
          direction fitted to the gradient signs misses.
        - "hybrid": as "hybrid_sampled" over every feature. The most thorough and the slowest,
          about 3 times "sefr_only" (more with many features); pick it when single features
          matter most and time allows.
        - "axis_fallback": the SEFR split whenever it has a positive gain, else the best
          threshold over every feature. About the cost of "sefr_only" and nearly always the
          same trees, since SEFR almost always finds a positive gain.
        - "sefr_only": oblique splits only; a node without one becomes a leaf. The fastest,
          and the least memory (no per-feature row orders are kept); for data whose signal
          lies along combinations of features, or to study the oblique trees alone.

        The costs are those of the "exact" learner at 100k rows (bench/README.md).
    reg_lambda : float, default=10.0
        L2 regularisation of the leaf values and split gains; must be non-negative. It is added
        to a leaf's hessian sum (a row count for the regressor, at most a quarter per row for
        the classifier), so it damps the values of leaves of few rows and the overconfident
        probabilities they give. The core's default is 0.
    random_state : int, RandomState instance or None, default=None
        Seeds the core's random source and the early-stopping validation split. An int from 0
        to 4294967295 is used as the 32-bit seed itself, so equal ints give identical models;
        a RandomState instance, or None for numpy's global one, supplies a seed drawn from it
        at each `fit`.
    early_stopping : "auto" or bool, default=True
        Stop when the validation loss has not improved for `n_iter_no_change` iterations and
        keep the trees of the best iteration. "auto" turns it on when `eval_set` is given or
        the training data has at least 10,000 rows. Without `eval_set` a `validation_fraction`
        of the training rows is held out for it (stratified by class where every class has
        two rows and the parts can hold every class); with rows too few to leave a validation
        row beside a training row of every class, training runs without it.
    validation_fraction : float, default=0.1
        Share of the training rows held out for early stopping when no `eval_set` is given.
    n_iter_no_change : int, default=50
        Iterations without improvement of the validation loss that end training.
    time_limit : float or None, default=None
        Wall-clock budget of `fit` in seconds; None for no budget.
    verbose : int, default=0
        When positive, `fit` reports its progress: a tqdm bar when tqdm is installed, plain
        lines on standard error otherwise. The last says why training ended: early stopping
        (with the best iteration, whose trees are kept), the time limit, or `n_estimators`.
    n_jobs : int or None, default=None
        Threads of `fit` and of every prediction method. None means 1 unless in a
        `joblib.parallel_config` context; -1 means all CPUs, -2 all but one, and so on. It
        is resolved at each call, so a saved or pickled estimator with -1 uses the CPUs of
        the machine it runs on. It is a request: a call uses at most the CPUs this process
        may run on (its affinity mask) and starts threads only for work large enough to
        share, so small predictions run on the calling thread. The model and every
        prediction are bit for bit the same for any number of threads.
    missing : {"mean", "median", "as_is"}, default="mean"
        What a missing value (NaN) of a numeric column becomes. "mean" and "median" replace
        it by that statistic of the column's values at `fit` (0 for a column that had none),
        in training and in every prediction; the median resists outliers and skew. "as_is" gives NaN to the trees, as the core
        does: it goes to the right at every split, and a node with a missing value in a
        column leaves that column out of its oblique split.
    missing_indicator : bool, default=False
        With "mean" or "median", add a column that is 1 where the value is missing, 0
        elsewhere, for each numeric column that had missing values at `fit`. It helps when
        missingness itself tells about the target; for values missing at random the extra
        columns cost accuracy.
    categorical_features : list of str or int, boolean mask or None, default=None
        Columns to encode as categories, besides the columns of a DataFrame whose dtype is
        category, object or string, which always are: names (with a DataFrame), indices or a
        mask of the columns. A column of at most two levels (a missing value counting as a
        level of its own) becomes one indicator column per level; one with more becomes its
        cross-fitted target encoding (scikit-learn's `TargetEncoder`: the smoothed mean of
        the target per level, one column per class for three or more classes, each training
        row encoded by statistics of the other folds). Levels are compared as numbers when the
        column's dtype is numeric or boolean, as strings otherwise. At prediction, a level not
        seen at `fit`, and a missing value in a column that had none at `fit`, are encoded as
        no level at all: zeros in the indicator columns, the target's mean in a target
        encoding. Needs pandas.
    learner : {"exact", "hist"}, default="exact"
        How nodes find their splits. "exact" sorts each node's rows by every feature and by the
        SEFR projection; "hist" bins the features once per fit into at most `max_bins` bins,
        quantises the gradients of each tree to integers and finds the SEFR hyperplane and
        the thresholds from histograms, which is much faster on large data. Both grow the
        same kind of trees, stored and predicted alike.
    max_bins : int, default=255
        Bins per feature of the "hist" learner, from 2 to 255."""

ATTRIBUTES_DOC = """\
    n_features_in_ : int
        Number of columns of X seen during `fit` (before any encoding).
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names of a DataFrame passed to `fit` (only when they are all strings).
    n_iter_ : int
        Boosting iterations run, including those after the best one under early stopping.
    best_iteration_ : int
        Boosting iterations the model keeps: the best validation iteration under early
        stopping, all iterations run otherwise.
    validation_loss_ : ndarray of shape (n_iter_,) or (0,)
        Validation loss after each iteration; empty when no validation data was used.
    feature_importances_ : ndarray of shape (n_features_in_,)
        Total split gain of the kept trees per column of X (the gains of a categorical
        column's encoding and of an indicator of missing values summed back to their column),
        normalised to sum to 1. An axis split gives all its gain to its feature. With the
        "exact" learner an oblique split shares its gain in proportion to what each of its
        features is worth to it: the gain it would lose, at its threshold, if that feature's
        term were held at the feature's mean over the node, so that only the rows the term
        carries across the threshold count (a rare column moves few rows and earns little,
        whatever its coefficient); the "hist" learner shares it by |coefficient| times the
        feature's range over the node. All zeros when the model has no split at all."""


def _is_int(value: Any) -> bool:
    return isinstance(value, numbers.Integral) and not isinstance(value, bool)


def _is_real(value: Any) -> bool:
    """A finite real number within float64's range (an int beyond it is not)."""
    if not isinstance(value, numbers.Real) or isinstance(value, bool):
        return False
    try:
        return math.isfinite(value)
    except OverflowError:
        return False


# name -> (test, description of the accepted values)
_PARAMETER_RULES: dict[str, tuple[Callable[[Any], bool], str]] = {
    "n_estimators": (lambda v: _is_int(v) and 0 <= v <= _INT32_MAX, "an int from 0 to 2**31-1"),
    "learning_rate": (lambda v: _is_real(v) and v > 0, "a positive float"),
    "max_depth": (lambda v: _is_int(v) and 0 <= v <= _INT32_MAX, "an int from 0 to 2**31-1"),
    "min_samples_leaf": (lambda v: _is_int(v) and 1 <= v <= _INT32_MAX,
                         "an int from 1 to 2**31-1"),
    "min_samples_split": (lambda v: _is_int(v) and 2 <= v <= _INT32_MAX,
                          "an int from 2 to 2**31-1"),
    "subsample": (lambda v: _is_real(v) and 0 < v <= 1, "a float in (0, 1]"),
    "split_mode": (lambda v: isinstance(v, str) and v in SPLIT_MODES, f"one of {SPLIT_MODES}"),
    "reg_lambda": (lambda v: _is_real(v) and v >= 0, "a non-negative float"),
    "random_state": (lambda v: v is None or isinstance(v, np.random.RandomState)
                     or (_is_int(v) and 0 <= v < 2**32),
                     "None, a RandomState instance or an int from 0 to 4294967295"),
    "early_stopping": (lambda v: (isinstance(v, str) and v == "auto") or isinstance(v, bool),
                       '"auto", True or False'),
    "validation_fraction": (lambda v: _is_real(v) and 0 < v < 1, "a float in (0, 1)"),
    "n_iter_no_change": (lambda v: _is_int(v) and 1 <= v <= _INT32_MAX,
                         "an int from 1 to 2**31-1"),
    "time_limit": (lambda v: v is None or (_is_real(v) and v > 0), "None or a positive float"),
    "verbose": (lambda v: isinstance(v, numbers.Integral) and v >= 0, "a non-negative int"),
    "n_jobs": (lambda v: v is None or (_is_int(v) and v != 0 and abs(v) <= _INT32_MAX),
               "None or a non-zero int from -(2**31-1) to 2**31-1"),
    "missing": (lambda v: isinstance(v, str) and v in MISSING, f"one of {MISSING}"),
    "missing_indicator": (lambda v: isinstance(v, bool), "True or False"),
    "categorical_features": (lambda v: v is None or _is_column_list(v),
                             "None or a list of column names, indices or booleans"),
    "class_weight": (lambda v: v is None or (isinstance(v, str) and v == "balanced") or (
        isinstance(v, dict) and all(_is_real(w) and w >= 0 for w in v.values())),
        '"balanced", None or a dict of non-negative finite weights by class'),
    "learner": (lambda v: isinstance(v, str) and v in LEARNERS, f"one of {LEARNERS}"),
    "max_bins": (lambda v: _is_int(v) and 2 <= v <= 255, "an int from 2 to 255"),
}


def _is_column_list(value: Any) -> bool:
    """Names, indices or a boolean mask of columns."""
    if not isinstance(value, (list, tuple, np.ndarray)) or np.ndim(value) != 1:
        return False
    items = list(value)
    return (all(isinstance(v, (bool, np.bool_)) for v in items)
            or all(isinstance(v, str) for v in items) or all(_is_int(v) for v in items))


def seed_of(random_state: None | int | np.random.RandomState) -> int:
    """The 32-bit seed of the core: an int as it is, else one drawn from the RandomState."""
    if _is_int(random_state):
        return int(random_state)  # type: ignore[arg-type]
    return int(check_random_state(random_state).randint(0, 2**32, dtype=np.uint64))


def _named_init(cls: type) -> Callable[..., None]:
    """The shared __init__ under the name of cls, so that a wrong argument's TypeError names the
    class the user called, not this base (Python 3.11 and later read the name from the code)."""
    shared = VantrelEstimator.__init__
    qualname = f"{cls.__qualname__}.__init__"
    code = shared.__code__
    if hasattr(code, "co_qualname"):
        code = code.replace(co_qualname=qualname)
    init = types.FunctionType(code, shared.__globals__, shared.__name__, shared.__defaults__,
                              shared.__closure__)
    init.__kwdefaults__ = shared.__kwdefaults__
    init.__annotations__ = shared.__annotations__
    init.__doc__ = shared.__doc__
    init.__module__ = cls.__module__
    init.__qualname__ = qualname
    return init


# The estimator classes by the kind of model a model file records, as each class registers it.
ESTIMATORS: dict[str, type[VantrelEstimator]] = {}


class VantrelEstimator(BaseEstimator):
    """Base of `VantrelClassifier` and `VantrelRegressor`; not meant to be used directly."""

    # Set by each estimator class: its kind ("classifier" or "regressor", as the model file
    # records it) and the engine's model class.
    _kind: str
    _engine_model: Any

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        if "__init__" not in vars(cls):
            cls.__init__ = _named_init(cls)  # type: ignore[method-assign]
        if "_kind" in vars(cls):
            ESTIMATORS[cls._kind] = cls

    def __init__(
        self,
        n_estimators: int = 1000,
        learning_rate: float = 0.1,
        max_depth: int = 5,
        min_samples_leaf: int = 10,
        min_samples_split: int = 2,
        subsample: float = 1.0,
        split_mode: str = "hybrid_sampled",
        reg_lambda: float = 10.0,
        random_state: None | int | np.random.RandomState = None,
        early_stopping: str | bool = True,
        validation_fraction: float = 0.1,
        n_iter_no_change: int = 50,
        time_limit: float | None = None,
        verbose: int = 0,
        n_jobs: int | None = None,
        missing: str = "mean",
        missing_indicator: bool = False,
        categorical_features: ArrayLike | None = None,
        learner: str = "exact",
        max_bins: int = 255,
    ) -> None:
        self.n_estimators = n_estimators
        self.learning_rate = learning_rate
        self.max_depth = max_depth
        self.min_samples_leaf = min_samples_leaf
        self.min_samples_split = min_samples_split
        self.subsample = subsample
        self.split_mode = split_mode
        self.reg_lambda = reg_lambda
        self.random_state = random_state
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.n_iter_no_change = n_iter_no_change
        self.time_limit = time_limit
        self.verbose = verbose
        self.n_jobs = n_jobs
        self.missing = missing
        self.missing_indicator = missing_indicator
        self.categorical_features = categorical_features
        self.learner = learner
        self.max_bins = max_bins

    def __setstate__(self, state: dict[str, Any]) -> None:
        # A fitted estimator pickled before the features were learnt at fit gave the engine its
        # numbers as they are: the identity transformation, missing values as they come.
        if "_booster" in state and "_features" not in state:
            identity = Features(int(state["n_features_in_"]), "as_is", [], None,
                                np.empty(0, dtype=np.intp))
            state = {"missing": "as_is", **state, "_features": identity}
        super().__setstate__(state)

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        # Missing values are filled, or go right at every split as the core routes them.
        tags.input_tags.allow_nan = True
        return tags

    # Supplied by the subclasses: the targets as the engine trains on them, and its fit.
    _encode_targets: Callable[[NDArray[Any]], NDArray[Any]]
    _encode_validation_targets: Callable[[ArrayLike], NDArray[Any]]
    _engine_fit: Callable[..., Any]

    def _check_targets(self, targets: NDArray[Any], y_val: NDArray[Any] | None) -> None:
        """Refuses encoded training and validation targets that training cannot represent."""

    def _check_parameters(self) -> None:
        for name in self.get_params(deep=False):
            self._check_parameter(name)

    def _check_parameter(self, name: str) -> None:
        test, accepted = _PARAMETER_RULES[name]
        value = getattr(self, name)
        if not test(value):
            raise ValueError(f"{name} must be {accepted}; got {reprlib.repr(value)}")

    def _validate_X(self, X: ArrayLike) -> NDArray[np.float64]:
        """The engine's features of X, after the checks of its columns against `fit`'s."""
        features = self._features
        if features.categorical:
            frame = as_frame(X, estimator=self)
            validate_data(self, X, reset=False, skip_check_array=True)
            return features.transform(frame, estimator=self)
        return features.encode(validate_data(self, X, reset=False, **NUMBERS))

    def fit(self: Estimator, X: ArrayLike, y: ArrayLike, sample_weight: ArrayLike | None = None,
            eval_set: EvalSet | None = None) -> Estimator:
        """Train the model.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            Training features; NaN (None or pandas' NA in a categorical column) marks a
            missing value.
        y : array-like of shape (n_samples,)
            Class labels for the classifier, finite targets for the regressor.
        sample_weight : array-like of shape (n_samples,), default=None
            Non-negative, finite row weights; None weighs every row 1.
        eval_set : tuple (X_val, y_val) or list of one such tuple, default=None
            Validation data for the validation loss (log-loss or mean squared error) and early
            stopping, with the columns of X; the classifier's labels there must be classes
            seen in `y`.

        Returns
        -------
        self : object
            The fitted estimator.
        """
        # A fit that fails (an error, Ctrl-C) leaves the previous fitted state as it was,
        # although scikit-learn's input checks set some of it before training.
        kept = self._fitted_state()
        try:
            return self._train(X, y, sample_weight, eval_set)
        except BaseException:
            for name in self._fitted_state():
                delattr(self, name)
            self.__dict__.update(kept)
            raise

    def _fitted_state(self) -> dict[str, Any]:
        return {name: value for name, value in vars(self).items()
                if (name.endswith("_") and not name.startswith("__"))
                or name in ("_booster", "_features")}

    def _train(self: Estimator, X: ArrayLike, y: ArrayLike, sample_weight: ArrayLike | None,
               eval_set: EvalSet | None) -> Estimator:
        self._check_parameters()
        numeric, frame, categorical, y = self._training_data(X, y)
        targets = self._encode_targets(y)
        weights = None
        if sample_weight is not None:
            weights = _check_sample_weight(sample_weight, numeric, dtype=np.float64,
                                           ensure_non_negative=True)
        weights = self._weigh_classes(y, weights)
        seed = seed_of(self.random_state)
        self._features, X = Features.learn(
            numeric, frame, categorical, targets,
            len(self.classes_) if self._kind == "classifier" else 0, self.missing,
            self.missing_indicator, seed)
        stopping = self.early_stopping is True or (
            self.early_stopping == "auto"
            and (eval_set is not None or X.shape[0] >= AUTO_EARLY_STOPPING_ROWS))
        X_val = y_val = None
        if eval_set is not None:
            X_val, y_val = self._validation_data(eval_set)
        elif stopping:
            held = self._hold_out(X, targets, weights, seed)
            stopping = held is not None
            if stopping:
                X, targets, weights, X_val, y_val = held
        self._check_targets(targets, y_val)
        params = {name: getattr(self, name) for name in CORE_PARAMETERS}
        params["random_state"] = seed
        with progress(self.verbose, self.n_estimators, type(self).__name__) as callback:
            booster, history, best_iteration, gains = self._engine_fit(
                X, targets, weights, X_val, y_val,
                self.n_iter_no_change if stopping else 0,
                0.0 if self.time_limit is None else float(self.time_limit),
                params, callback, n_threads=self._threads(), learner=self.learner,
                max_bins=int(self.max_bins))
            if callback is not None:
                callback.finish(ending(history, best_iteration, self.n_estimators,
                                       self.n_iter_no_change if stopping else 0, self.time_limit))
        return self._adopt_fit(booster, history, best_iteration, gains)

    def _adopt_fit(self: Estimator, booster: Any, history: Any, best_iteration: int,
                   gains: Any) -> Estimator:
        """Takes the engine's fitted model, validation losses, best iteration and per-column
        split gains as the estimator's fitted state."""
        gains = np.asarray(gains, dtype=np.float64)
        history = np.asarray(history, dtype=np.float64)
        if not (math.isfinite(booster.score_bound) and np.isfinite(gains).all()
                and np.isfinite(history).all()):
            raise ValueError(
                "training overflowed float64, so the model's predictions would not all be "
                "finite: the targets, the sample weights or learning_rate are too large")
        self._booster = booster
        self.validation_loss_ = history
        self.best_iteration_ = int(best_iteration)
        # With validation data the history has one loss per iteration run.
        self.n_iter_ = max(len(history), self.best_iteration_)
        # The gains of the engine's columns summed per column of the user's.
        gains = np.bincount(self._features.sources, weights=gains, minlength=self.n_features_in_)
        total = gains.sum()
        self.feature_importances_ = gains / total if total > 0 else np.zeros(len(gains))
        return self

    def _training_data(self, X: ArrayLike, y: ArrayLike) -> tuple[Any, ...]:
        """The numeric columns as float64, the table when there are categorical columns (else
        None), the categorical columns' indices, and the checked y."""
        categorical = categorical_columns(X, self.categorical_features)
        y_numeric = self._kind == "regressor"
        if not categorical.size:
            numeric, y = validate_data(self, X, y, y_numeric=y_numeric, **NUMBERS)
            return numeric, None, categorical, y
        frame = as_frame(X, estimator=self)
        validate_data(self, X, skip_check_array=True)
        columns = np.setdiff1d(np.arange(frame.shape[1]), categorical)
        numeric, y = check_X_y(numeric_part(frame, columns), y, y_numeric=y_numeric,
                               ensure_min_features=0, estimator=self, **NUMBERS)
        return numeric, frame, categorical, y

    def _weigh_classes(self, y: NDArray[Any],
                       weights: NDArray[np.float64] | None) -> NDArray[np.float64] | None:
        """The row weights with the classifier's class weights; the regressor has none."""
        return weights

    def _validation_data(self, eval_set: EvalSet) -> tuple[NDArray[np.float64], NDArray[Any]]:
        if isinstance(eval_set, list) and len(eval_set) == 1:
            eval_set = eval_set[0]  # the peers' list of validation sets, here of one
        elif isinstance(eval_set, list) and len(eval_set) > 1 and all(
                isinstance(pair, tuple) and len(pair) == 2 for pair in eval_set):
            raise ValueError(f"eval_set holds {len(eval_set)} validation sets; the estimator "
                             "takes one: a pair (X_val, y_val) or a list of one pair")
        if not isinstance(eval_set, (tuple, list)) or len(eval_set) != 2:
            raise ValueError("eval_set must be a pair (X_val, y_val) or a list of one pair")
        X_val = self._validate_X(eval_set[0])
        y_val = self._encode_validation_targets(eval_set[1])
        if X_val.shape[0] != y_val.shape[0]:
            raise ValueError("X_val and y_val of eval_set must have the same number of rows")
        if X_val.shape[0] == 0:
            raise ValueError("eval_set must hold at least one row")
        return X_val, y_val

    def _hold_out(self, X: NDArray[np.float64], targets: NDArray[Any],
                  weights: NDArray[np.float64] | None, seed: int) -> tuple[Any, ...]:
        """Splits off `validation_fraction` of the rows for early stopping; both parts keep
        the rows in their original order. None when the rows are too few to leave both a
        validation row and a training row of every class."""
        n_rows = X.shape[0]
        # The validation rows as train_test_split counts them.
        n_val = math.ceil(self.validation_fraction * n_rows)
        if n_rows - n_val < 1:
            return None
        rows = np.arange(n_rows)
        stratify = None
        if self._kind == "classifier":
            counts = np.bincount(targets)
            if counts.min() >= 2 and min(n_val, n_rows - n_val) >= len(counts):
                stratify = targets
        train, val = train_test_split(rows, test_size=self.validation_fraction,
                                      random_state=seed, stratify=stratify)
        if self._kind == "classifier":
            # Every class keeps a training row, so that the model has all of classes_.
            missing = np.setdiff1d(targets, targets[train])
            moved = [val[targets[val] == c][0] for c in missing]
            train = np.concatenate([train, moved]).astype(np.intp)
            val = np.setdiff1d(val, moved)
        if val.size == 0:
            return None
        train, val = np.sort(train), np.sort(val)
        w = None if weights is None else weights[train]
        return X[train], targets[train], w, X[val], targets[val]

    def _threads(self) -> int:
        """n_jobs as a thread count, resolved where and when the call runs."""
        self._check_parameter("n_jobs")
        return int(effective_n_jobs(self.n_jobs))

    def _model(self) -> Any:
        check_is_fitted(self)
        return self._booster

    def _predict(self, X: ArrayLike, method: str) -> NDArray[Any]:
        """`method` of the whole model on X."""
        model = self._model()
        return getattr(model, method)(self._validate_X(X), n_threads=self._threads())

    def _stages(self, X: ArrayLike, method: str) -> Iterator[NDArray[Any]]:
        """`method` of the model after each of its iterations, 1 to all: the engine adds one
        iteration's trees to running scores per stage."""
        model = self._model()
        X = self._validate_X(X)
        yield from getattr(model, "staged_" + method)(X, n_threads=self._threads())

    def save(self, path: str | os.PathLike[str]) -> None:
        """Write the fitted estimator to a model file that `vantrel.load` reads back.

        Unlike a pickle, the file holds only data (a header, JSON metadata and the core's
        model bytes), so loading it never runs code.

        Parameters
        ----------
        path : str or path-like
            File to write; an existing file is replaced.
        """
        from ._model_file import write_model_file  # looked up at the call, as load does

        check_is_fitted(self)
        write_model_file(path, self._kind, metadata(self), self._booster.to_bytes())
