"""`load`: the estimator of a model file, the core's bytes and the JSON metadata of the package's
own fields that an estimator's `save` wrote. A file is untrusted input: every field is checked
before use."""

from __future__ import annotations

import math
import os
import reprlib
from typing import TYPE_CHECKING, Any, Union

import numpy as np
from numpy.typing import NDArray

from ._base import ESTIMATORS
from ._features import Features, features_from_json
from ._metadata import LABEL_DTYPES
from ._parameters import _INT32_MAX

if TYPE_CHECKING:
    from ._classifier import VantrelClassifier
    from ._regressor import VantrelRegressor

PathLike = Union[str, "os.PathLike[str]"]


# The metadata's fields; a field this reader does not know may carry something that the
# predictions depend on, so a file with one is refused.
FIELDS = frozenset({"params", "n_features_in", "feature_names_in", "n_iter", "best_iteration",
                    "validation_loss", "feature_importances", "features", "classes",
                    "learner"})


def _fault(field: str, reason: str) -> ValueError:
    return ValueError(f"model file metadata: {field!r} {reason}")


def _is_number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _finite(value: int | float) -> bool:
    try:
        return math.isfinite(value)
    except OverflowError:  # an int beyond float64's range
        return False


class _Fields:
    """Typed access to the metadata, with an error naming the field that is wrong."""

    def __init__(self, meta: Any, known: frozenset[str], within: str = "") -> None:
        """`meta` holds the fields `known`; `within` names the field that holds them."""
        if not isinstance(meta, dict):
            what = f"{within!r} " if within else ""
            raise ValueError(f"model file metadata: {what}must be a JSON object")
        unknown = set(meta) - known
        if unknown:
            where = f" in {within!r}" if within else ""
            raise ValueError(f"model file metadata: unknown fields {sorted(unknown)}{where}")
        self._meta = meta
        self._within = within + "." if within else ""

    def fault(self, name: str, reason: str) -> ValueError:
        return _fault(self._within + name, reason)

    def get(self, name: str, kind: type | tuple[type, ...]) -> Any:
        if name not in self._meta:
            raise ValueError(f"model file metadata lacks {self._within + name!r}")
        value = self._meta[name]
        if not isinstance(value, kind) or (isinstance(value, bool) and kind is int):
            raise self.fault(name, "has the wrong type")
        return value

    def count(self, name: str, low: int, high: int) -> int:
        value = self.get(name, int)
        if not low <= value <= high:
            raise self.fault(name, f"must be from {low} to {high}; got {reprlib.repr(value)}")
        return int(value)

    def numbers(self, name: str, length: int | None = None) -> NDArray[np.float64]:
        """Finite, non-negative numbers (of `length` when given)."""
        values = self.get(name, list)
        if not all(_is_number(v) and _finite(v) and v >= 0 for v in values):
            raise self.fault(name, "must hold finite non-negative numbers")
        if length is not None and len(values) != length:
            raise self.fault(name, f"must hold {length} numbers")
        return np.asarray(values, dtype=np.float64)


def _labels_from_json(entry: Any, field: str) -> NDArray[Any]:
    """The distinct labels of `field`, of the type they were saved with."""
    fields = _Fields(entry, frozenset({"dtype", "values"}), field)
    dtype = fields.get("dtype", str)
    values = fields.get("values", list)
    if dtype == "str":
        if not all(isinstance(v, str) for v in values):
            raise _fault(field, "must hold strings")
        labels = np.asarray(values, dtype=str)
    elif dtype in LABEL_DTYPES:
        if not all(isinstance(v, (bool, int, float)) for v in values):
            raise _fault(field, "must hold numbers")
        try:
            labels = np.asarray(values, dtype=np.dtype(dtype))
        except (OverflowError, ValueError):
            labels = None
    else:
        raise _fault(field, f"has an unknown label type {dtype!r}")
    if labels is None or labels.tolist() != values:
        raise _fault(field, f"must hold labels of type {dtype!r}")
    if len(np.unique(labels)) != len(labels):
        raise _fault(field, "must hold distinct labels")
    return labels


def _classes(fields: _Fields, model: Any) -> NDArray[Any]:
    classes = _labels_from_json(fields.get("classes", dict), "classes")
    # The model's class i is classes_[i], which fit makes the sorted distinct labels.
    if not np.array_equal(np.sort(classes), classes):
        raise _fault("classes", "must be sorted")
    if len(classes) != model.n_classes or model.n_classes < 1:
        raise _fault("classes", f"hold {len(classes)} labels, but the model has"
                     f" {model.n_classes} classes")
    return classes


def _class_weight(entry: Any) -> dict[Any, float]:
    fields = _Fields(entry, frozenset({"classes", "weights"}), "params.class_weight")
    classes = _labels_from_json(fields.get("classes", dict), "params.class_weight.classes")
    return dict(zip(classes.tolist(), fields.numbers("weights", len(classes)).tolist()))


def _features(fields: _Fields, meta: dict[str, Any], d: int, model: Any) -> Features:
    if "features" in meta:
        features = features_from_json(meta["features"])
    else:
        # Files of versions before missing values were filled: the trees took NaN as it was.
        features = Features(d, "as_is", [], None, np.empty(0, dtype=np.intp))
    if d != features.n_features:
        raise fields.fault("n_features_in", f"is {d}, but 'features' has {features.n_features}"
                           " columns")
    if len(features.sources) != model.n_features:
        raise _fault("features", f"make {len(features.sources)} columns, but the model has"
                     f" {model.n_features} features")
    return features


def _iterations(fields: _Fields, n_estimators: int, model: Any) -> tuple[int, int]:
    """n_iter and best_iteration, which fit sets so that the model keeps best_iteration of
    the n_iter iterations it ran."""
    n_iter = fields.count("n_iter", 0, n_estimators)
    best = fields.count("best_iteration", 0, n_iter)
    if best != model.n_iterations:
        raise _fault("best_iteration", f"is {best}, but the model holds {model.n_iterations}"
                     " iterations")
    return n_iter, best


def load(path: PathLike) -> VantrelClassifier | VantrelRegressor:
    """Read an estimator written by `save`.

    The file holds only data, so loading it runs no code. Every fact that the estimator
    relies on is checked, within the metadata and against the core's model bytes: a
    truncated, corrupt or edited file, or one that is not a regular file, fails with a
    ValueError naming what is wrong.

    Parameters
    ----------
    path : str or path-like
        A file written by `VantrelClassifier.save` or `VantrelRegressor.save`.

    Returns
    -------
    estimator : VantrelClassifier or VantrelRegressor
        The fitted estimator, predicting exactly as the one that was saved.
    """
    from ._model_file import read_model_file

    kind, meta, core = read_model_file(path)
    if kind not in ESTIMATORS:
        raise ValueError(f"model file holds an unknown kind of model: {kind!r}")
    fields = _Fields(meta, FIELDS)
    params = fields.get("params", dict)
    cls = ESTIMATORS[kind]
    unknown = set(params) - set(cls().get_params())
    if unknown:
        raise ValueError(f"model file metadata: unknown parameters {sorted(unknown)}")
    if isinstance(params.get("class_weight"), dict):
        params["class_weight"] = _class_weight(params["class_weight"])
    # Left out when "exact", the default before "auto".
    params.setdefault("learner", "exact")
    est = cls(**params)
    try:
        est._check_parameters()
    except ValueError as error:
        raise ValueError(f"model file metadata: 'params': {error}") from None
    try:
        model = cls.engine_model.from_bytes(core)
    except (RuntimeError, ValueError) as error:
        raise ValueError(f"model file core block: {error}") from None
    if not model.fitted:
        raise ValueError("model file core block: the model is not fitted")
    if not math.isfinite(model.score_bound):
        raise ValueError("model file core block: the model's predictions would not all be finite")
    d = fields.count("n_features_in", 1, _INT32_MAX)
    features = _features(fields, meta, d, model)
    if "features" not in meta:
        est.missing = "as_is"
    elif features.missing != est.missing:
        raise _fault("features", f"fill missing values {features.missing!r}, but the"
                     f" parameter missing is {est.missing!r}")
    names = fields.get("feature_names_in", (list, type(None)))
    if names is not None:
        if len(names) != d or not all(isinstance(n, str) for n in names):
            raise _fault("feature_names_in", f"must be {d} strings")
        if len(set(names)) != d:
            raise _fault("feature_names_in", "must be distinct")
        names = np.asarray(names, dtype=object)
    classes = None
    if kind == "classifier":
        classes = _classes(fields, model)
    elif "classes" in meta:
        raise ValueError("model file metadata: a regressor has no 'classes'")
    n_iter, best_iteration = _iterations(fields, est.n_estimators, model)
    validation_loss = fields.numbers("validation_loss")
    if len(validation_loss) not in (0, n_iter):
        raise _fault("validation_loss", f"must hold 0 or n_iter ({n_iter}) losses")
    if len(validation_loss) == 0 and n_iter != best_iteration:
        raise _fault("n_iter", "must equal best_iteration without validation losses")
    importances = fields.numbers("feature_importances", d)
    total = math.fsum(importances)
    if total != 0 and abs(total - 1) > 1e-9:
        raise _fault("feature_importances", f"must sum to 1 (or all be 0); they sum to {total}")
    # The learner that "auto" took is recorded; any other trained the model itself.
    learner = fields.get("learner", str) if est.learner == "auto" else est.learner
    if learner not in ("exact", "hist") or (est.learner != "auto" and "learner" in meta):
        raise _fault("learner", "must be 'exact' or 'hist', and only with the parameter "
                     "learner='auto'")
    est._set_fitted(model, features, d, names, classes, n_iter, best_iteration, validation_loss,
                    importances, learner)
    return est
