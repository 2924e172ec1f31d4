"""The JSON metadata a model file holds beside the core's bytes: the package's own fields of a
fitted estimator (the reader, which checks every field, is in _persistence)."""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray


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


def metadata(est: Any) -> dict[str, Any]:
    """The metadata of the fitted estimator est."""
    params = est.get_params()
    # Left out at the values that versions before them took, so that such files stay readable
    # by those versions.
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
    if est.learner == "auto":
        meta["learner"] = est.learner_
    if est.kind == "classifier":
        meta["classes"] = _labels_to_json(est.classes_)
    return meta
