"""save and vantrel.load: the estimator's side of the model file. The file layout itself is
vantrel._model_file's; here a stand-in keeps (kind, metadata, core bytes) exactly as JSON
would, so that these tests check what the estimators write and how load checks it."""

import json
import sys
import types

import numpy as np
import pytest

import vantrel
from vantrel import VantrelClassifier, VantrelRegressor


@pytest.fixture
def model_files(monkeypatch):
    """A stand-in vantrel._model_file over a dict of path -> (kind, JSON text, bytes)."""
    files = {}
    module = types.ModuleType("vantrel._model_file")

    def write_model_file(path, kind, metadata, core):
        files[str(path)] = (kind, json.dumps(metadata), bytes(core))

    def read_model_file(path):
        kind, text, core = files[str(path)]
        return kind, json.loads(text), core

    module.write_model_file, module.read_model_file = write_model_file, read_model_file
    monkeypatch.setitem(sys.modules, "vantrel._model_file", module)
    return files


def fitted(kind, labels=None):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(200, 3))
    X_val = rng.normal(size=(60, 3))
    if kind == "regressor":
        est = VantrelRegressor(n_estimators=30, reg_lambda=0.5, n_iter_no_change=3,
                               learning_rate=0.9, random_state=4)
        return est.fit(X, X[:, 0], eval_set=(X_val, X_val[:, 0] + 1.0)), X
    codes = (X[:, 0] > 0).astype(int) + (X[:, 1] > 1).astype(int)
    est = VantrelClassifier(n_estimators=20, reg_lambda=1.0, random_state=None)
    return est.fit(X, labels[codes]), X


LABELS = [np.array(["low", "mid", "high"]), np.array([False, True, True]),
          np.array([2019, 2020, 2021], dtype=np.int32), np.array([1.0, 2.0, 7.0])]


@pytest.mark.parametrize("labels", LABELS, ids=["str", "bool", "int32", "float"])
def test_classifier_round_trip_keeps_labels_and_fields(model_files, tmp_path, labels):
    if labels.dtype.kind == "b":
        labels = labels[[0, 1, 1]]
    est, X = fitted("classifier", labels)
    est.save(tmp_path / "m")
    again = vantrel.load(tmp_path / "m")
    assert type(again) is VantrelClassifier
    assert again.classes_.dtype.kind == est.classes_.dtype.kind
    assert again.classes_.tolist() == est.classes_.tolist()
    assert again.predict(X).tolist() == est.predict(X).tolist()
    np.testing.assert_array_equal(again.predict_proba(X), est.predict_proba(X))
    assert again.get_params()["reg_lambda"] == 1.0
    assert again.get_params()["random_state"] is None


def test_regressor_round_trip_keeps_history_and_column_names(model_files, tmp_path):
    pd = pytest.importorskip("pandas")
    est, X = fitted("regressor")
    frame = pd.DataFrame(X, columns=["x", "y", "z"])
    est.fit(frame, X[:, 0], eval_set=(frame[:50], X[:50, 1]))
    est.save(tmp_path / "m")
    again = vantrel.load(tmp_path / "m")
    assert type(again) is VantrelRegressor and again.get_params() == est.get_params()
    assert again.feature_names_in_.tolist() == ["x", "y", "z"]
    for name in ("n_features_in_", "n_iter_", "best_iteration_"):
        assert getattr(again, name) == getattr(est, name)
    np.testing.assert_array_equal(again.validation_loss_, est.validation_loss_)
    np.testing.assert_array_equal(again.feature_importances_, est.feature_importances_)
    np.testing.assert_array_equal(again.predict(frame), est.predict(frame))
    with pytest.raises(ValueError, match="feature names"):
        again.predict(frame[["z", "y", "x"]])


def edit(meta, path, value):
    *parents, last = path
    for key in parents:
        meta = meta[key]
    if value is KeyError:
        del meta[last]
    else:
        meta[last] = value


HOSTILE = [
    (("params", "max_depth"), -3, "max_depth must be"),
    (("params", "loss"), "exponential", "unknown parameters"),
    (("params", "n_jobs"), 0, "n_jobs must be"),
    (("n_features_in",), 4, "n_features_in differs"),
    (("n_features_in",), True, "wrong type"),
    (("feature_names_in",), ["a", "b"], "feature_names_in must be 3 strings"),
    (("feature_importances",), [0.5, "x", 0.5], "must hold numbers"),
    (("feature_importances",), [0.5, 0.5], "must hold 3 numbers"),
    (("classes", "values"), ["a", "b"], "classes differ"),
    (("classes", "values"), ["a", "a", "b"], "repeat"),
    (("classes", "dtype"), "|V8", "unknown class label type"),
    (("classes", "dtype"), "<i8", "must be numbers"),
    (("classes",), KeyError, "lacks 'classes'"),
    (("best_iteration",), "3", "wrong type"),
]


@pytest.mark.parametrize("path,value,message", HOSTILE, ids=[str(c[:2]) for c in HOSTILE])
def test_edited_metadata_fails_with_a_clear_error(model_files, tmp_path, path, value, message):
    est, _ = fitted("classifier", np.array(["a", "b", "c"]))
    est.save(tmp_path / "m")
    kind, text, core = model_files[str(tmp_path / "m")]
    meta = json.loads(text)
    edit(meta, path, value)
    model_files[str(tmp_path / "m")] = (kind, json.dumps(meta), core)
    with pytest.raises(ValueError, match=message):
        vantrel.load(tmp_path / "m")


def test_n_jobs_is_kept_and_left_out_at_its_default(model_files, tmp_path):
    """n_jobs travels with the other parameters, unresolved, and changes no model byte; at its
    default it is not written, so the file is the one a reader before n_jobs can load."""
    saved = {}
    for n_jobs in (None, -1, 3):
        est, X = fitted("regressor")
        est.set_params(n_jobs=n_jobs).fit(X, X[:, 0])
        est.save(tmp_path / "m")
        saved[n_jobs] = model_files[str(tmp_path / "m")]
        again = vantrel.load(tmp_path / "m")
        assert again.get_params() == est.get_params()
        assert again._booster.to_bytes() == est._booster.to_bytes()
    assert "n_jobs" not in json.loads(saved[None][1])["params"]
    assert [json.loads(saved[n][1])["params"]["n_jobs"] for n in (-1, 3)] == [-1, 3]
    assert saved[None][2] == saved[-1][2] == saved[3][2]


def test_a_kind_that_does_not_match_the_bytes_fails(model_files, tmp_path):
    est, _ = fitted("regressor")
    est.save(tmp_path / "m")
    kind, text, core = model_files[str(tmp_path / "m")]
    model_files[str(tmp_path / "m")] = ("classifier", text, core)
    with pytest.raises((ValueError, RuntimeError)):
        vantrel.load(tmp_path / "m")


def test_unfitted_estimators_and_other_label_types_are_refused(model_files, tmp_path):
    from sklearn.exceptions import NotFittedError

    from vantrel._persistence import _labels_to_json

    with pytest.raises(NotFittedError):
        VantrelRegressor().save(tmp_path / "m")
    assert not model_files
    with pytest.raises(TypeError, match="cannot be saved"):
        _labels_to_json(np.array([b"a", b"b"]))


def test_object_string_labels_are_saved_as_strings(model_files, tmp_path):
    est, X = fitted("classifier", np.array(["a", "b", "c"], dtype=object))
    est.save(tmp_path / "m")
    again = vantrel.load(tmp_path / "m")
    assert again.classes_.dtype.kind == "U"
    assert again.predict(X).tolist() == est.predict(X).tolist()


def test_round_trip_through_the_model_file(tmp_path):
    for est, X in (fitted("classifier", LABELS[0]), fitted("regressor")):
        est.save(tmp_path / "model.vantrel")
        again = vantrel.load(tmp_path / "model.vantrel")
        assert again._booster.to_bytes() == est._booster.to_bytes()
        np.testing.assert_array_equal(again.predict(X), est.predict(X))
        np.testing.assert_array_equal(again.validation_loss_, est.validation_loss_)
