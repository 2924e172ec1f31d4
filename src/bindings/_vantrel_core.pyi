"""C++ core of Vantrel gradient boosting with SEFR oblique-split trees."""

from typing import SupportsFloat, SupportsIndex

import numpy as np
from numpy.typing import ArrayLike, NDArray

# Integer parameters take int or anything with __index__ (numpy integers); floats are refused.
# Float parameters take float, int or anything with __float__ or __index__.

class VantrelClassifierCore:
    def __init__(
        self,
        n_estimators: SupportsIndex = 100,
        learning_rate: SupportsFloat | SupportsIndex = 0.1,
        max_depth: SupportsIndex = 3,
        min_samples_leaf: SupportsIndex = 10,
        min_samples_split: SupportsIndex = 2,
        subsample: SupportsFloat | SupportsIndex = 1.0,
        split_mode: str = "hybrid_sampled",
        reg_lambda: SupportsFloat | SupportsIndex = 0.0,
        random_state: SupportsIndex = 0,
    ) -> None: ...
    def fit(
        self,
        X: ArrayLike,
        y_idx: ArrayLike,
        sample_weight: ArrayLike | None = None,
        X_val: ArrayLike | None = None,
        y_val_idx: ArrayLike | None = None,
        early_stopping_rounds: SupportsIndex = 0,
        time_limit: SupportsFloat | SupportsIndex = 0.0,
    ) -> None: ...
    @property
    def validation_loss(self) -> list[float]: ...
    @property
    def best_iteration(self) -> int: ...
    def predict(self, X: ArrayLike) -> NDArray[np.int64]: ...
    def predict_proba(self, X: ArrayLike) -> NDArray[np.float64]: ...
    def decision_function(self, X: ArrayLike) -> NDArray[np.float64]: ...
    @property
    def fitted(self) -> bool: ...
    @property
    def n_features_in(self) -> int: ...
    @property
    def n_classes(self) -> int: ...
    def model_size_bytes(self) -> int: ...
    def to_bytes(self) -> bytes: ...
    @staticmethod
    def from_bytes(data: bytes, /) -> VantrelClassifierCore: ...

class VantrelRegressorCore:
    def __init__(
        self,
        n_estimators: SupportsIndex = 100,
        learning_rate: SupportsFloat | SupportsIndex = 0.1,
        max_depth: SupportsIndex = 3,
        min_samples_leaf: SupportsIndex = 10,
        min_samples_split: SupportsIndex = 2,
        subsample: SupportsFloat | SupportsIndex = 1.0,
        split_mode: str = "hybrid_sampled",
        reg_lambda: SupportsFloat | SupportsIndex = 0.0,
        random_state: SupportsIndex = 0,
    ) -> None: ...
    def fit(
        self,
        X: ArrayLike,
        y: ArrayLike,
        sample_weight: ArrayLike | None = None,
        X_val: ArrayLike | None = None,
        y_val: ArrayLike | None = None,
        early_stopping_rounds: SupportsIndex = 0,
        time_limit: SupportsFloat | SupportsIndex = 0.0,
    ) -> None: ...
    @property
    def validation_loss(self) -> list[float]: ...
    @property
    def best_iteration(self) -> int: ...
    def predict(self, X: ArrayLike) -> NDArray[np.float64]: ...
    @property
    def fitted(self) -> bool: ...
    @property
    def n_features_in(self) -> int: ...
    def model_size_bytes(self) -> int: ...
    def to_bytes(self) -> bytes: ...
    @staticmethod
    def from_bytes(data: bytes, /) -> VantrelRegressorCore: ...
