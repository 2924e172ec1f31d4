"""The scikit-learn classifier."""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray
from ._typed_bases import ClassifierMixin
from sklearn.utils.class_weight import compute_sample_weight
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_array, column_or_1d

from . import _engine
from ._base import ATTRIBUTES_DOC, PARAMETERS_DOC, VantrelEstimator


class VantrelClassifier(ClassifierMixin, VantrelEstimator):
    __doc__ = f"""Gradient-boosted classifier with SEFR oblique-split trees.

    Two classes use the logistic loss with one tree per iteration, three or more the softmax
    loss with one tree per class and iteration. Labels of any kind (strings, booleans,
    integers) are encoded to 0..K-1 in sorted order; `classes_` maps them back. X may hold
    missing values (NaN) and categorical columns (see `missing` and `categorical_features`).
    With early stopping off, on numeric data without missing values (or with
    `missing="as_is"`), the model is bit for bit the one `_vantrel_core.VantrelClassifierCore`
    trains with the same hyper-parameters and seed.

    Parameters
    ----------
{PARAMETERS_DOC}
    class_weight : dict, "balanced" or None, default=None
        Weights of the classes, multiplied into `sample_weight` as scikit-learn's estimators
        do: a dict maps class labels to weights (classes left out weigh 1), "balanced" weighs
        each class by n_samples / (n_classes * its count in `y`), None weighs them alike.
        Weights scale the training loss only; the validation loss of early stopping and the
        target encoding of categorical columns are unweighted.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        The class labels, sorted.
{ATTRIBUTES_DOC}

    Examples
    --------
    >>> from sklearn.datasets import load_iris
    >>> from vantrel import VantrelClassifier
    >>> X, y = load_iris(return_X_y=True)
    >>> clf = VantrelClassifier(n_estimators=50, random_state=0).fit(X, y)
    >>> clf.predict(X[:3])
    array([0, 0, 0])
    """

    _kind = "classifier"
    _engine_model = _engine.Classifier
    _engine_fit = staticmethod(_engine.fit_classifier)

    # scikit-learn reads the parameters from this signature, so it repeats the shared ones.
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
        class_weight: dict[Any, float] | str | None = None,
    ) -> None:
        super().__init__(
            n_estimators=n_estimators, learning_rate=learning_rate, max_depth=max_depth,
            min_samples_leaf=min_samples_leaf, min_samples_split=min_samples_split,
            subsample=subsample, split_mode=split_mode, reg_lambda=reg_lambda,
            random_state=random_state, early_stopping=early_stopping,
            validation_fraction=validation_fraction, n_iter_no_change=n_iter_no_change,
            time_limit=time_limit, verbose=verbose, n_jobs=n_jobs, missing=missing,
            missing_indicator=missing_indicator, categorical_features=categorical_features,
            learner=learner, max_bins=max_bins)
        self.class_weight = class_weight

    def _encode_targets(self, y: NDArray[Any]) -> NDArray[np.int64]:
        check_classification_targets(y)
        self.classes_, encoded = np.unique(y, return_inverse=True)
        return encoded.astype(np.int64)

    def _weigh_classes(self, y: NDArray[Any],
                       weights: NDArray[np.float64] | None) -> NDArray[np.float64] | None:
        if self.class_weight is None:
            return weights
        by_class = compute_sample_weight(self.class_weight, y)
        return by_class if weights is None else weights * by_class

    def _encode_validation_targets(self, y: ArrayLike) -> NDArray[np.int64]:
        labels = column_or_1d(check_array(y, ensure_2d=False, dtype=None, input_name="y_val"))
        encoded = np.searchsorted(self.classes_, labels)
        known = encoded < len(self.classes_)
        known[known] = self.classes_[encoded[known]] == labels[known]
        if not known.all():
            unseen = np.unique(labels[~known])
            raise ValueError(f"eval_set holds labels not seen in training: {unseen[:10]!r}")
        return encoded.astype(np.int64)

    def predict(self, X: ArrayLike) -> NDArray[Any]:
        """Predict class labels.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features, with the columns (and names) of the training data.

        Returns
        -------
        y : ndarray of shape (n_samples,)
            The most probable class of each row (the first one on ties).
        """
        labels = self._predict(X, "predict")
        return self.classes_[labels]

    def predict_proba(self, X: ArrayLike) -> NDArray[np.float64]:
        """Predict class probabilities.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features, with the columns (and names) of the training data.

        Returns
        -------
        proba : ndarray of shape (n_samples, n_classes)
            Probabilities in the order of `classes_`; each row sums to 1.
        """
        return self._predict(X, "predict_proba")

    def decision_function(self, X: ArrayLike) -> NDArray[np.float64]:
        """Raw scores of the ensemble.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features, with the columns (and names) of the training data.

        Returns
        -------
        scores : ndarray of shape (n_samples,) or (n_samples, n_classes)
            The log-odds of `classes_[1]` for two classes, one score per class otherwise.
        """
        return self._predict(X, "decision_function")

    def staged_predict(self, X: ArrayLike) -> Iterator[NDArray[Any]]:
        """Class labels predicted by the first 1, 2, ... iterations of the model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features, with the columns (and names) of the training data.

        Yields
        ------
        y : ndarray of shape (n_samples,)
            The prediction after each iteration; the last one equals `predict(X)`.
        """
        for stage in self._stages(X, "predict"):
            yield self.classes_[stage]

    def staged_predict_proba(self, X: ArrayLike) -> Iterator[NDArray[np.float64]]:
        """Class probabilities of the first 1, 2, ... iterations of the model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features, with the columns (and names) of the training data.

        Yields
        ------
        proba : ndarray of shape (n_samples, n_classes)
            The probabilities after each iteration; the last equal `predict_proba(X)`.
        """
        yield from self._stages(X, "predict_proba")

    def staged_decision_function(self, X: ArrayLike) -> Iterator[NDArray[np.float64]]:
        """Raw scores of the first 1, 2, ... iterations of the model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features, with the columns (and names) of the training data.

        Yields
        ------
        scores : ndarray of shape (n_samples,) or (n_samples, n_classes)
            The scores after each iteration; the last equal `decision_function(X)`.
        """
        yield from self._stages(X, "decision_function")
