"""What the two estimators share: parameters and their checks, input validation, the validation
split of early stopping, training through the engine and the fitted attributes."""

from __future__ import annotations

import math
import os
from collections.abc import Callable, Iterator
from typing import Any, ClassVar, TypeVar, Union

import numpy as np
from joblib import effective_n_jobs
from numpy.typing import ArrayLike, NDArray
from ._typed_bases import BaseEstimator
from sklearn.utils import check_random_state
from sklearn.utils.validation import (_check_sample_weight, check_is_fitted, check_X_y,
                                      validate_data)

from ._features import NUMBERS, Features, as_frame, categorical_columns, numeric_part
from ._metadata import metadata
from ._parameters import CORE_PARAMETERS, SharedParameters, _is_int, resolved_learner
from ._progress import ending, progress
from ._row_split import (block_labels, held_out_sequences, held_rows, kept_per_class,
                         moved_positions)

# early_stopping="auto" turns early stopping on from this many training rows.
AUTO_EARLY_STOPPING_ROWS = 10_000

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
    learner_ : str
        The learner that trained the model, "exact" or "hist" (what `learner` "auto" took).
    feature_importances_ : ndarray of shape (n_features_in_,)
        Total split gain of the kept trees per column of X (the gains of a categorical
        column's encoding and of an indicator of missing values summed back to their column),
        normalised to sum to 1. An axis split gives all its gain to its feature. An oblique
        split shares its gain in proportion to what each of its features is worth to it: the
        gain it would lose, at its threshold, if that feature's term were held at the
        feature's mean over the node, so that only the rows the term carries across the
        threshold count (a rare column moves few rows and earns little, whatever its
        coefficient). The "exact" learner takes the mean weighted by the sample weights; the
        "hist" learner takes the mean of the feature's bin values over the node's rows (not
        weighted) and sums the rows' quantised gradients, so that its importances are the
        same for any thread count and any division of the rows. All zeros when the model has
        no split at all."""


def seed_of(random_state: None | int | np.random.RandomState) -> int:
    """The 32-bit seed of the core: an int as it is, else one drawn from the RandomState."""
    if _is_int(random_state):
        return int(random_state)  # type: ignore[arg-type]
    return int(check_random_state(random_state).randint(0, 2**32, dtype=np.uint64))


# The fitted attributes, which fit and load set (_set_fitted) and a failed fit restores.
FITTED = ("_booster", "_features", "n_features_in_", "feature_names_in_", "classes_", "n_iter_",
          "best_iteration_", "validation_loss_", "feature_importances_", "learner_")

# The estimator classes by the kind of model a model file records, as each class registers it.
ESTIMATORS: dict[str, type[VantrelEstimator]] = {}


class VantrelEstimator(BaseEstimator, SharedParameters):
    """Base of `VantrelClassifier` and `VantrelRegressor`; not meant to be used directly."""

    # Set by each estimator class: its kind ("classifier" or "regressor", as the model file
    # records it) and the engine's model class.
    kind: ClassVar[str]
    engine_model: ClassVar[Any]

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        if "kind" in vars(cls):
            ESTIMATORS[cls.kind] = cls

    def __setstate__(self, state: dict[str, Any]) -> None:
        # A fitted estimator pickled before the features were learnt at fit gave the engine its
        # numbers as they are: the identity transformation, missing values as they come.
        if "_booster" in state and "_features" not in state:
            identity = Features(int(state["n_features_in_"]), "as_is", [], None,
                                np.empty(0, dtype=np.intp))
            state = {"missing": "as_is", **state, "_features": identity}
        # One fitted before learner="auto" was trained by its learner parameter.
        if "_booster" in state and "learner_" not in state:
            state = {**state, "learner_": state.get("learner", "exact")}
        super().__setstate__(state)

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        # Missing values are filled, or go right at every split as the core routes them.
        tags.input_tags.allow_nan = True
        return tags

    # Supplied by the subclasses: the targets as the engine trains on them, and its fit.
    _encode_targets: ClassVar[Callable[..., NDArray[Any]]]
    _encode_validation_targets: ClassVar[Callable[..., NDArray[Any]]]
    _engine_fit: ClassVar[Callable[..., Any]]

    def _check_targets(self, targets: NDArray[Any], y_val: NDArray[Any] | None) -> None:
        """Refuses encoded training and validation targets that training cannot represent."""

    def _check_parameters(self) -> None:
        for name in self._parameters:
            self._check_parameter(name)

    def _check_parameter(self, name: str) -> None:
        self._parameters[name].check(getattr(self, name))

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
        """The fitted attributes the estimator holds (all or none of them, but during fit)."""
        return {name: vars(self)[name] for name in FITTED if name in vars(self)}

    def _set_fitted(self, booster: Any, features: Features, n_features_in: int,
                    feature_names_in: NDArray[Any] | None, classes: NDArray[Any] | None,
                    n_iter: int, best_iteration: int, validation_loss: NDArray[np.float64],
                    feature_importances: NDArray[np.float64], learner: str) -> None:
        """Sets the fitted attributes, after fit as after load. The names of the columns and
        the classes are there only when known (a frame's string names; the classifier)."""
        for name in ("feature_names_in_", "classes_"):
            vars(self).pop(name, None)
        if feature_names_in is not None:
            self.feature_names_in_ = feature_names_in
        if classes is not None:
            self.classes_ = classes
        self._booster = booster
        self._features = features
        self.n_features_in_ = n_features_in
        self.n_iter_ = n_iter
        self.best_iteration_ = best_iteration
        self.validation_loss_ = validation_loss
        self.feature_importances_ = feature_importances
        self.learner_ = learner

    def _train(self: Estimator, X: ArrayLike, y: ArrayLike, sample_weight: ArrayLike | None,
               eval_set: EvalSet | None) -> Estimator:
        self._check_parameters()
        numeric, frame, categorical, y = self._training_data(X, y)
        targets = self._encode_targets(y)
        weights = None
        if sample_weight is not None:
            weights = _check_sample_weight(sample_weight, numeric, dtype=np.float64,
                                           ensure_non_negative=True)
        weights = self._weigh_classes(targets, weights)
        seed = seed_of(self.random_state)
        self._features, X = Features.learn(
            numeric, frame, categorical, targets,
            len(self.classes_) if self.kind == "classifier" else 0, self.missing,
            self.missing_indicator, seed)
        # The rows given to fit, before any are held out for early stopping.
        learner = resolved_learner(self.learner, X.shape[0])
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
                params, callback, n_threads=self._threads(), learner=learner,
                max_bins=int(self.max_bins))
            if callback is not None:
                callback.finish(ending(history, best_iteration, self.n_estimators,
                                       self.n_iter_no_change if stopping else 0, self.time_limit))
        return self._adopt_fit(booster, history, best_iteration, gains, learner)

    def _adopt_fit(self: Estimator, booster: Any, history: Any, best_iteration: int,
                   gains: Any, learner: str) -> Estimator:
        """Takes the engine's fitted model, validation losses, best iteration and per-column
        split gains, trained by learner, as the estimator's fitted state."""
        gains = np.asarray(gains, dtype=np.float64)
        history = np.asarray(history, dtype=np.float64)
        if not (math.isfinite(booster.score_bound) and np.isfinite(gains).all()
                and np.isfinite(history).all()):
            raise ValueError(
                "training overflowed float64, so the model's predictions would not all be "
                "finite: the targets, the sample weights or learning_rate are too large")
        # The gains of the engine's columns summed per column of the user's.
        gains = np.bincount(self._features.sources, weights=gains, minlength=self.n_features_in_)
        total = gains.sum()
        # The input checks set the columns' names and the encoding of the targets the classes.
        self._set_fitted(
            booster, self._features, self.n_features_in_, getattr(self, "feature_names_in_", None),
            getattr(self, "classes_", None),
            # With validation data the history has one loss per iteration run.
            max(len(history), int(best_iteration)), int(best_iteration), history,
            gains / total if total > 0 else np.zeros(len(gains)), learner)
        return self

    def _training_data(self, X: ArrayLike, y: ArrayLike) -> tuple[Any, ...]:
        """The numeric columns as float64, the table when there are categorical columns (else
        None), the categorical columns' indices, and the checked y."""
        categorical = categorical_columns(X, self.categorical_features)
        y_numeric = self.kind == "regressor"
        if not categorical.size:
            numeric, y = validate_data(self, X, y, y_numeric=y_numeric, **NUMBERS)
            return numeric, None, categorical, y
        frame = as_frame(X, estimator=self)
        validate_data(self, X, skip_check_array=True)
        columns = np.setdiff1d(np.arange(frame.shape[1]), categorical)
        numeric, y = check_X_y(numeric_part(frame, columns), y, y_numeric=y_numeric,
                               ensure_min_features=0, estimator=self, **NUMBERS)
        return numeric, frame, categorical, y

    def _weigh_classes(self, targets: NDArray[Any],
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
                  weights: NDArray[np.float64] | None, seed: int) -> tuple[Any, ...] | None:
        """Splits off `validation_fraction` of the rows for early stopping; both parts keep
        the rows in their original order. None when the rows are too few to leave both a
        validation row and a training row of every class."""
        counts = np.bincount(targets) if self.kind == "classifier" else np.array([len(X)])
        sequences = self._held_out_sequences(counts, seed)
        if sequences is None:
            return None
        position = block_labels(sequences, targets)
        moved = np.empty(0, dtype=np.int64)
        if self.kind == "classifier":
            moved = moved_positions(*kept_per_class(position, targets, len(counts)))
        held = held_rows(position, moved)
        if not held.any():
            return None
        train, val = ~held, held
        w = None if weights is None else weights[train]
        return X[train], targets[train], w, X[val], targets[val]

    def _held_out_sequences(self, counts: NDArray[np.int64],
                            seed: int) -> list[NDArray[np.signedinteger[Any]]] | None:
        """Which rows train_test_split holds out, by rank among the rows of their class (the
        classifier's, stratified by class when every class can give rows to both parts) or
        among all rows; None when no training row would be left."""
        n_rows = int(counts.sum())
        # The validation rows as train_test_split counts them.
        n_val = math.ceil(self.validation_fraction * n_rows)
        if n_rows - n_val < 1:
            return None
        stratified = (self.kind == "classifier" and counts.min() >= 2
                      and min(n_val, n_rows - n_val) >= len(counts))
        if not stratified:
            counts = np.array([n_rows])
        return held_out_sequences(counts, self.validation_fraction, seed, stratified)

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
        write_model_file(path, self.kind, metadata(self), self._booster.to_bytes())
