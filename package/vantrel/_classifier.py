"""The scikit-learn classifier."""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray
from ._typed_bases import ClassifierMixin
from sklearn.utils.class_weight import compute_class_weight
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_array, column_or_1d

from . import _engine
from ._base import ATTRIBUTES_DOC, VantrelEstimator
from ._parameters import _is_real, parameter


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
{{parameters}}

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

    kind = "classifier"
    engine_model = _engine.Classifier
    _engine_fit = staticmethod(_engine.fit_classifier)

    class_weight: dict[Any, float] | str | None = parameter(
        default=None, kind='dict, "balanced" or None',
        rule=(lambda v: v is None or (isinstance(v, str) and v == "balanced") or (
            isinstance(v, dict) and all(_is_real(w) and w >= 0 for w in v.values())),
            '"balanced", None or a dict of non-negative finite weights by class'),
        doc="""\
        Weights of the classes, multiplied into `sample_weight` as scikit-learn's estimators
        do: a dict maps class labels to weights (classes left out weigh 1), "balanced" weighs
        each class by n_samples / (n_classes * its count in `y`), None weighs them alike.
        Weights scale the training loss only; the validation loss of early stopping and the
        target encoding of categorical columns are unweighted.""")

    def _encode_targets(self, y: NDArray[Any]) -> NDArray[np.int64]:
        check_classification_targets(y)
        self.classes_, encoded = np.unique(y, return_inverse=True)
        return encoded.astype(np.int64)

    def class_weights(self, counts: NDArray[np.int64]) -> NDArray[np.float64] | None:
        """The weight of each class of `classes_` from `class_weight` and the rows of each
        class, as scikit-learn's compute_sample_weight gives them; None without weights."""
        if self.class_weight is None:
            return None
        if isinstance(self.class_weight, str):  # "balanced"
            return counts.sum() / (len(counts) * counts.astype(np.float64))
        return compute_class_weight(self.class_weight, classes=self.classes_, y=self.classes_)

    def _weigh_classes(self, targets: NDArray[np.int64],
                       weights: NDArray[np.float64] | None) -> NDArray[np.float64] | None:
        by_class = self.class_weights(np.bincount(targets, minlength=len(self.classes_)))
        if by_class is None:
            return weights
        return by_class[targets] if weights is None else weights * by_class[targets]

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
