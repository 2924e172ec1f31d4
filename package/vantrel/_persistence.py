"""`save` and `load`: a fitted estimator as a model file of the core's bytes and JSON metadata
of the package's own fields. A file is untrusted input: every field is checked before use."""

from __future__ import annotations

import math
import os
from typing import Any, Union

import numpy as np
from numpy.typing import NDArray
from sklearn.utils.validation import check_is_fitted

from . import _engine
from ._classifier import VantrelClassifier
from ._features import Features, features_from_json
from ._regressor import VantrelRegressor

PathLike = Union[str, "os.PathLike[str]"]

ESTIMATORS: dict[str, type[VantrelClassifier] | type[VantrelRegressor]] = {
    "classifier": VantrelClassifier,
    "regressor": VantrelRegressor,
}
MODELS = {"classifier": _engine.Classifier, "regressor": _engine.Regressor}

# Element types that class labels may have in a file besides "str".
LABEL_DTYPES = frozenset(np.dtype(t).str for t in (
    "bool", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
    "float32", "float64"))


def _labels_to_json(classes: NDArray[Any]) -> dict[str, Any]:
    # An object array (labels from a pandas column, say) takes the type of its values.
    labels = np.asarray(classes.tolist()) if classes.dtype.kind == "O" else classes
    if labels.dtype.str in LABEL_DTYPES:
        return {"dtype": labels.dtype.str, "values": labels.tolist()}
    if labels.dtype.kind == "U":
        return {"dtype": "str", "values": labels.tolist()}
    raise TypeError(f"class labels of type {classes.dtype} cannot be saved; use strings, "
                    "booleans or numbers")


def _metadata(est: VantrelClassifier | VantrelRegressor) -> dict[str, Any]:
    params = est.get_params()
    # Left out at their defaults, so that such files stay readable by versions before them.
    for name, default in (("n_jobs", None), ("learner", "exact"), ("max_bins", 255)):
        if params[name] == default:
            del params[name]
    if not isinstance(params["random_state"], (int, np.integer)):
        params["random_state"] = None  # the seed drawn from it is in the core's bytes
    else:
        params["random_state"] = int(params["random_state"])
    if params["categorical_features"] is not None:
        params["categorical_features"] = np.asarray(params["categorical_features"]).tolist()
    if isinstance(params.get("class_weight"), dict):
        weights = params["class_weight"]
        params["class_weight"] = {"classes": _labels_to_json(np.asarray(list(weights))),
                                  "weights": [float(w) for w in weights.values()]}
    names = getattr(est, "feature_names_in_", None)
    meta: dict[str, Any] = {
        "params": params,
        "n_features_in": int(est.n_features_in_),
        "feature_names_in": None if names is None else [str(n) for n in names],
        "n_iter": int(est.n_iter_),
        "best_iteration": int(est.best_iteration_),
        "validation_loss": [float(v) for v in est.validation_loss_],
        "feature_importances": [float(v) for v in est.feature_importances_],
        "features": est._features.to_json(),
    }
    if isinstance(est, VantrelClassifier):
        meta["classes"] = _labels_to_json(est.classes_)
    return meta


def save(est: VantrelClassifier | VantrelRegressor, path: PathLike) -> None:
    """Write `est` to `path` (the body of the estimators' `save`)."""
    from ._model_file import write_model_file

    check_is_fitted(est)
    write_model_file(path, est._kind, _metadata(est), est._booster.to_bytes())


class _Fields:
    """Typed access to the metadata, with an error naming the field that is wrong."""

    def __init__(self, meta: Any) -> None:
        if not isinstance(meta, dict):
            raise ValueError("model file metadata must be a JSON object")
        self._meta = meta

    def get(self, name: str, kind: type | tuple[type, ...]) -> Any:
        if name not in self._meta:
            raise ValueError(f"model file metadata lacks {name!r}")
        value = self._meta[name]
        if not isinstance(value, kind) or (isinstance(value, bool) and kind is int):
            raise ValueError(f"model file metadata: {name!r} has the wrong type")
        return value

    def numbers(self, name: str, length: int | None = None) -> NDArray[np.float64]:
        values = self.get(name, list)
        if not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in values):
            raise ValueError(f"model file metadata: {name!r} must hold numbers")
        if length is not None and len(values) != length:
            raise ValueError(f"model file metadata: {name!r} must hold {length} numbers")
        return np.asarray(values, dtype=np.float64)


def _labels_from_json(entry: Any) -> NDArray[Any]:
    fields = _Fields(entry)
    dtype = fields.get("dtype", str)
    values = fields.get("values", list)
    if dtype == "str":
        if not all(isinstance(v, str) for v in values):
            raise ValueError("model file metadata: string class labels must be strings")
        labels = np.asarray(values, dtype=str)
    elif dtype in LABEL_DTYPES:
        if not all(isinstance(v, (bool, int, float)) for v in values):
            raise ValueError("model file metadata: class labels must be numbers")
        labels = np.asarray(values, dtype=np.dtype(dtype))
    else:
        raise ValueError(f"model file metadata: unknown class label type {dtype!r}")
    if labels.tolist() != values or len(np.unique(labels)) != len(labels):
        raise ValueError("model file metadata: class labels do not fit their type or repeat")
    return labels


def load(path: PathLike) -> VantrelClassifier | VantrelRegressor:
    """Read an estimator written by `save`.

    The file holds only data, so loading it runs no code; a truncated, corrupt or edited file
    fails with a ValueError (or the core's RuntimeError for its model bytes) naming what is
    wrong.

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
    fields = _Fields(meta)
    params = fields.get("params", dict)
    cls = ESTIMATORS[kind]
    unknown = set(params) - set(cls().get_params())
    if unknown:
        raise ValueError(f"model file metadata: unknown parameters {sorted(unknown)}")
    if isinstance(params.get("class_weight"), dict):
        weights = _Fields(params["class_weight"])
        classes = _labels_from_json(weights.get("classes", dict))
        params["class_weight"] = dict(zip(classes.tolist(),
                                          weights.numbers("weights", len(classes)).tolist()))
    est = cls(**params)
    est._check_parameters()
    model = MODELS[kind].from_bytes(core)
    d = fields.get("n_features_in", int)
    if "features" in meta:
        est._features = features_from_json(meta["features"])
    else:
        # Files of versions before missing values were filled: the trees took NaN as it was.
        est._features = Features(d, "as_is", [], None, np.empty(0, dtype=np.intp))
        est.missing = "as_is"
    if d != est._features.n_features:
        raise ValueError("model file metadata: n_features_in differs from the features'")
    if len(est._features.sources) != model.n_features:
        raise ValueError("model file metadata: the features differ from the model's")
    names = fields.get("feature_names_in", (list, type(None)))
    if names is not None:
        if len(names) != d or not all(isinstance(n, str) for n in names):
            raise ValueError(f"model file metadata: feature_names_in must be {d} strings")
        est.feature_names_in_ = np.asarray(names, dtype=object)
    if kind == "classifier":
        est.classes_ = _labels_from_json(fields.get("classes", dict))
        if len(est.classes_) != model.n_classes:
            raise ValueError("model file metadata: the classes differ from the model's")
    est.n_features_in_ = d
    est.n_iter_ = fields.get("n_iter", int)
    est.best_iteration_ = fields.get("best_iteration", int)
    est.validation_loss_ = fields.numbers("validation_loss")
    est.feature_importances_ = fields.numbers("feature_importances", d)
    if not all(math.isfinite(v) for v in est.feature_importances_):
        raise ValueError("model file metadata: feature_importances must be finite")
    est._booster = model
    return est
