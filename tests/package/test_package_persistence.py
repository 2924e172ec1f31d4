"""save and vantrel.load: the estimator's side of the model file. The file layout itself is
vantrel._model_file's; here a stand-in keeps (kind, metadata, core bytes) exactly as JSON
would, so that these tests check what the estimators write and how load checks it."""

import json
import os
import struct
import sys
import types

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from sklearn.utils.validation import check_is_fitted

import vantrel
from vantrel import VantrelClassifier, VantrelRegressor
from vantrel._base import FITTED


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


@pytest.mark.parametrize("kind", ["classifier", "regressor"])
def test_fit_and_load_set_the_same_fitted_attributes_and_no_others(model_files, tmp_path, kind):
    pd = pytest.importorskip("pandas")
    est, X = fitted(kind, LABELS[0] if kind == "classifier" else None)
    frame = pd.DataFrame(X, columns=["x", "y", "z"])
    y = est.predict(X)
    expected = set(FITTED) - ({"classes_"} if kind == "regressor" else set())
    for data, names in ((frame, expected), (X, expected - {"feature_names_in_"})):
        est.fit(data, y)
        est.save(tmp_path / "m")
        again = vantrel.load(tmp_path / "m")
        for model in (est, again):
            assert set(vars(model)) - set(model.get_params()) == names
            assert set(model._fitted_state()) == names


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
    (("params", "learning_rate"), 10**400, "'params': learning_rate must be a positive float"),
    (("params", "subsample"), 10**400, "'params': subsample must be"),
    (("encodings",), {}, r"unknown fields \['encodings'\]"),
    (("n_features_in",), 4, "'n_features_in' is 4, but 'features' has 3 columns"),
    (("features", "indicated"), [1], "'features' make 4 columns, but the model has 3 features"),
    (("features", "n_features"), 4, "'features' needs 'fill' as 4 numbers"),
    (("features", "scale"), [2.0], r"'features' has unknown fields \['scale'\]"),
    (("features", "n_features"), 10**400, "'features' needs 'n_features' as an int from 1"),
    (("features", "fill"), [0.5, 10**400, 0.0], "needs 'fill' within float64's range"),
    (("features", "fill"), [0.5, float("nan"), 0.0], "needs 'fill' without non-finite"),
    (("features", "missing"), "median", "'features' fill missing values 'median', but the"
     " parameter missing is 'mean'"),
    (("features", "indicated"), [1, 1], "needs 'indicated' as increasing column numbers"),
    (("n_features_in",), True, "wrong type"),
    (("n_features_in",), 10**400, "'n_features_in' must be from 1"),
    (("feature_names_in",), ["a", "b"], "'feature_names_in' must be 3 strings"),
    (("feature_names_in",), ["a", "b", "a"], "'feature_names_in' must be distinct"),
    (("feature_importances",), [0.5, "x", 0.5], "finite non-negative numbers"),
    (("feature_importances",), [0.5, 0.5], "must hold 3 numbers"),
    (("feature_importances",), [1.5, -0.5, 0.0], "finite non-negative numbers"),
    (("feature_importances",), [10**400, 0, 0], "finite non-negative numbers"),
    (("feature_importances",), [float("inf"), 0, 0], "finite non-negative numbers"),
    (("feature_importances",), [0.5, 0.5, 0.5], "must sum to 1"),
    (("validation_loss",), [10**400], "'validation_loss' must hold finite non-negative"),
    (("validation_loss",), [float("nan")], "'validation_loss' must hold finite non-negative"),
    (("validation_loss",), [0.5], r"must hold 0 or n_iter \(20\) losses"),
    (("n_iter",), -5, "'n_iter' must be from 0 to 20; got -5"),
    (("n_iter",), 21, "'n_iter' must be from 0 to 20; got 21"),
    (("n_iter",), 10**400, "'n_iter' must be from 0 to 20"),
    (("best_iteration",), 10**18, "'best_iteration' must be from 0 to 20"),
    (("best_iteration",), 7, "'best_iteration' is 7, but the model holds 20 iterations"),
    (("best_iteration",), "3", "wrong type"),
    (("classes", "values"), ["a", "b"], "'classes' hold 2 labels, but the model has 3 classes"),
    (("classes", "values"), ["a", "a", "b"], "'classes' must hold distinct labels"),
    (("classes", "values"), ["c", "b", "a"], "'classes' must be sorted"),
    (("classes", "values"), [], "'classes' hold 0 labels, but the model has 3 classes"),
    (("classes", "dtype"), "|V8", "unknown label type"),
    (("classes", "dtype"), "<i8", "must hold numbers"),
    (("classes", "order"), "sorted", r"unknown fields \['order'\] in 'classes'"),
    (("params", "class_weight"), {"classes": {"dtype": "str", "values": ["b", "a"]},
                                  "weights": [1.0, -2.0]},
     "'params.class_weight.weights' must hold finite non-negative numbers"),
    (("params", "class_weight"), {"classes": {"dtype": "str", "values": ["b", "b"]},
                                  "weights": [1.0, 2.0]},
     "'params.class_weight.classes' must hold distinct labels"),
    (("params", "class_weight"), {"classes": {"dtype": "<i8", "values": [10**30]},
                                  "weights": [1.0]},
     "'params.class_weight.classes' must hold labels of type '<i8'"),
    (("params", "class_weight"), {"weights": [1.0]}, "lacks 'params.class_weight.classes'"),
    (("classes",), {"dtype": "<i8", "values": [0, 10**30, 10**31]}, "labels of type '<i8'"),
    (("classes",), {"dtype": "<i8", "values": [0, 1, float("inf")]}, "labels of type '<i8'"),
    (("classes",), {"dtype": "<u8", "values": [-1, 0, 1]}, "labels of type '<u8'"),
    (("classes",), {"dtype": "<f8", "values": [10**400, 0, 1]}, "labels of type '<f8'"),
    (("classes",), {"dtype": "|b1", "values": [0, 1, 2]}, "labels of type '|b1'"),
    (("classes",), KeyError, "lacks 'classes'"),
    # The learner that learner="auto" took (here "exact": 200 rows).
    (("learner",), "approx", "'learner' must be 'exact' or 'hist'"),
    (("learner",), KeyError, "lacks 'learner'"),
    (("params", "learner"), "hist", "'learner' must be .* only with the parameter learner='auto'"),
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


# Offsets in the core's bytes: the fitted flag, and in a regressor of single-leaf trees the
# first tree's leaf value (model block at 56, trees at 24 in it, the node after its count,
# root and leaf flag).
FITTED_AT, LEAF_VALUE_AT = 47, 56 + 24 + 8 + 1


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_a_core_block_that_the_estimator_cannot_use_fails(model_files, tmp_path, kind):
    est, _ = fitted(kind, np.array(["a", "b", "c"]))
    est.save(tmp_path / "m")
    _, text, core = model_files[str(tmp_path / "m")]
    assert core[FITTED_AT] == 1
    cases = [(core[:FITTED_AT] + b"\x00" + core[FITTED_AT + 1:], "the model is not fitted"),
             (core[:-1], "model file core block: Vantrel deserialize: unexpected end of buffer"),
             (core[:7], "model file core block: Vantrel deserialize: unexpected end of buffer")]
    for data, message in cases:
        model_files[str(tmp_path / "m")] = (kind, text, data)
        with pytest.raises(ValueError, match=message):
            vantrel.load(tmp_path / "m")


def test_a_core_block_whose_predictions_overflow_fails(model_files, tmp_path):
    X = np.random.default_rng(1).normal(size=(50, 2))
    est = VantrelRegressor(n_estimators=3, max_depth=0, learning_rate=0.5).fit(X, X[:, 0])
    est.save(tmp_path / "m")
    kind, text, core = model_files[str(tmp_path / "m")]
    at = LEAF_VALUE_AT

    def with_leaf(value):
        model_files[str(tmp_path / "m")] = (kind, text, core[:at] + struct.pack("<d", value)
                                            + core[at + 8:])
        return vantrel.load(tmp_path / "m")

    for value in (float("inf"), float("nan"), -float("inf")):
        with pytest.raises(ValueError, match="predictions would not all be finite"):
            with_leaf(value)
    # The offset is the leaf's: a finite value loads and moves the predictions by its change.
    moved = with_leaf(struct.unpack_from("<d", core, at)[0] + 2.0).predict(X)
    np.testing.assert_allclose(moved - est.predict(X), 1.0)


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

    from vantrel._metadata import _labels_to_json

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


# --- fuzzing through the real model file ----------------------------------------------------

HOSTILE_VALUES = [-5, -1, 0, 1, 2, 10**18, 10**30, 10**400, -(10**400), 0.5, -0.5, 1e308,
                  float("inf"), float("-inf"), float("nan"), True, False, None, "", "a", "<i8",
                  [], {}, [0.0, 0.0, 1.0], [1, 1, 1], ["a", "a", "b"], ["b", "a", "c"],
                  [0, 10**30, 2], {"dtype": "<u8", "values": [-1, 0, 1]}]


def leaf_paths(value, path=()):
    """Every path to a value inside the metadata, containers included."""
    yield path
    items = value.items() if isinstance(value, dict) else (
        enumerate(value) if isinstance(value, list) else ())
    for key, inner in items:
        yield from leaf_paths(inner, path + (key,))


@pytest.fixture(scope="module")
def saved_files(tmp_path_factory):
    """(kind, metadata, core bytes, rows) of saved estimators of each kind and label type."""
    from vantrel import _model_file

    pd = pytest.importorskip("pandas")
    folder = tmp_path_factory.mktemp("saved")
    rng = np.random.default_rng(2)
    X = rng.normal(size=(120, 3))
    X[::9, 1] = np.nan
    # Columns of levels, one-hot (3) and target encoded (30), and a numeric one with gaps.
    frame = pd.DataFrame({"small": rng.choice(["p", "q", "r"], 120),
                          "wide": rng.integers(0, 30, 120).astype(str), "x": X[:, 1]})
    labels = np.array(["x", "y", "z"])[(X[:, 0] > 0).astype(int) + (X[:, 2] > 0.5)]
    fits = [(VantrelRegressor(n_estimators=6, random_state=1), X, X[:, 0],
             {"eval_set": (X[:30], X[:30, 0])}),
            (VantrelClassifier(n_estimators=4, random_state=1), X, labels, {}),
            (VantrelClassifier(n_estimators=4, random_state=1), X, X[:, 2] > 0, {}),
            (VantrelClassifier(n_estimators=4, random_state=1, missing_indicator=True,
                               class_weight={"z": 2.0, "x": 0.5}), frame, labels, {})]
    files = []
    for i, (est, rows, y, kwargs) in enumerate(fits):
        est.fit(rows, y, **kwargs).save(folder / f"{i}")
        kind, meta, core = _model_file.read_model_file(folder / f"{i}")
        files.append((kind, meta, core, rows))
    return files


fuzz_settings = settings(max_examples=int(os.environ.get("VANTREL_FUZZ_EXAMPLES", "300")),
                         deadline=None, suppress_health_check=[HealthCheck.too_slow,
                                                               HealthCheck.function_scoped_fixture])


@fuzz_settings
@given(data=st.data(), which=st.integers(0, 3))
def test_fuzzed_saved_files_load_soundly_or_fail_with_a_value_error(tmp_path, saved_files,
                                                                    data, which):
    """Edited metadata fields and core bytes, the file resealed: load either gives an
    estimator that predicts finite values of the right shape, or fails with a ValueError."""
    from vantrel import _model_file

    kind, meta, core, X = saved_files[which]
    meta = json.loads(json.dumps(meta))
    for _ in range(data.draw(st.integers(1, 3))):
        path = data.draw(st.sampled_from(list(leaf_paths(meta))[1:]))
        action = data.draw(st.sampled_from(["replace", "delete", "add"]))
        value = json.loads(json.dumps(data.draw(st.sampled_from(HOSTILE_VALUES))))
        parent = meta
        for key in path[:-1]:
            parent = parent[key]
        if action == "delete" or (action == "add" and isinstance(parent, list)):
            del parent[path[-1]]
        elif action == "add":
            parent["extra"] = value
        else:
            parent[path[-1]] = value
    core = bytearray(core)
    for _ in range(data.draw(st.integers(0, 2))):
        position = data.draw(st.integers(7, len(core) - 1))
        core[position] = data.draw(st.integers(0, 255))
    path = tmp_path / "fuzzed.vantrel"
    _model_file.write_model_file(path, kind, meta, bytes(core))
    try:
        est = vantrel.load(path)
    except ValueError:
        return
    check_is_fitted(est)
    assert est.n_features_in_ == X.shape[1]
    assert len(est._features.sources) == est._booster.n_features
    rows = X[:20]
    predicted = est.predict(rows)
    assert predicted.shape == (20,)
    if kind == "classifier":
        assert set(predicted.tolist()) <= set(est.classes_.tolist())
        proba = est.predict_proba(rows)
        assert proba.shape == (20, len(est.classes_)) and np.isfinite(proba).all()
    else:
        assert np.isfinite(predicted).all()
