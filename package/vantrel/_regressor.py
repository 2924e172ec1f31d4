"""The scikit-learn regressor."""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray
from ._typed_bases import RegressorMixin
from sklearn.utils.validation import check_array, column_or_1d

from . import _engine
from ._base import ATTRIBUTES_DOC, VantrelEstimator


# The largest span of the targets times the row count: its square stays far below the largest
# float64 (2**1024), so that sums of several such squares do too.
MAX_TARGET_SPREAD_ROWS = 2.0**500


def check_target_spread(low: float, high: float, rows: int) -> None:
    """Refuses targets from `low` to `high` (training and validation ones) whose squared errors
    float64 cannot hold: a node's squared sum of residuals, up to (rows * spread)**2, must stay
    finite, as must the squared errors of the validation loss; `rows` is the larger of the
    training and validation row counts."""
    spread = high - low
    if not spread <= MAX_TARGET_SPREAD_ROWS / rows:
        raise ValueError(
            f"y: the targets span {spread:.3g} (from {low:.3g} to {high:.3g}); float64 cannot "
            f"hold their squared errors over {rows} rows, which needs a span of at most "
            f"{MAX_TARGET_SPREAD_ROWS / rows:.3g}: rescale them")


class VantrelRegressor(RegressorMixin, VantrelEstimator):
    __doc__ = f"""Gradient-boosted regressor with SEFR oblique-split trees (squared error).

    X may hold missing values (NaN) and categorical columns (see `missing` and
    `categorical_features`); targets must be finite, and their span (the largest minus the
    smallest, validation targets included) times the row count at most 2**500, so that
    float64 holds their squared errors. With early stopping off, on numeric data without
    missing values (or with `missing="as_is"`), the model is bit for bit the one
    `_vantrel_core.VantrelRegressorCore` trains with the same hyper-parameters and seed.

    Parameters
    ----------
{{parameters}}

    Attributes
    ----------
{ATTRIBUTES_DOC}

    Examples
    --------
    >>> from sklearn.datasets import load_diabetes
    >>> from vantrel import VantrelRegressor
    >>> X, y = load_diabetes(return_X_y=True)
    >>> reg = VantrelRegressor(n_estimators=50, random_state=0).fit(X, y)
    >>> reg.predict(X[:2]).shape
    (2,)
    """

    kind = "regressor"
    engine_model = _engine.Regressor
    _engine_fit = staticmethod(_engine.fit_regressor)

    def _encode_targets(self, y: NDArray[Any]) -> NDArray[np.float64]:
        return np.ascontiguousarray(y, dtype=np.float64)

    def _encode_validation_targets(self, y: ArrayLike) -> NDArray[np.float64]:
        return column_or_1d(check_array(y, ensure_2d=False, dtype=np.float64,
                                        input_name="y_val"))

    def _check_targets(self, targets: NDArray[np.float64],
                       y_val: NDArray[np.float64] | None) -> None:
        values = targets if y_val is None else np.concatenate([targets, y_val])
        check_target_spread(float(values.min()), float(values.max()),
                            max(len(targets), 0 if y_val is None else len(y_val)))

    def predict(self, X: ArrayLike) -> NDArray[np.float64]:
        """Predict targets.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features, with the columns (and names) of the training data.

        Returns
        -------
        y : ndarray of shape (n_samples,)
            Predicted values.
        """
        return self._predict(X, "predict")

    def staged_predict(self, X: ArrayLike) -> Iterator[NDArray[np.float64]]:
        """Targets predicted by the first 1, 2, ... iterations of the model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features, with the columns (and names) of the training data.

        Yields
        ------
        y : ndarray of shape (n_samples,)
            The prediction after each iteration; the last one equals `predict(X)`.
        """
        yield from self._stages(X, "predict")
