"""Coercion of array arguments: element types, dimensions, layouts and optional arguments."""

import numpy as np
import pytest

import _vantrel_core as vc


def data(n=60, d=4, seed=3):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    y = X[:, 0] - 0.5 * X[:, 2] + rng.normal(scale=0.1, size=n)
    return X, y


def fit(X, y, **fit_kwargs):
    est = vc.VantrelRegressorCore(n_estimators=8, min_samples_leaf=3, split_mode="hybrid")
    est.fit(X, y, **fit_kwargs)
    return est


def fit_predict(X, y, X_pred, **fit_kwargs):
    return fit(X, y, **fit_kwargs).predict(X_pred)


X, Y = data()
REFERENCE = fit(X, Y)


class NdarraySubclass(np.ndarray):
    pass


@pytest.mark.parametrize(
    "convert",
    [
        np.asfortranarray,
        lambda a: np.repeat(a, 2, axis=-1)[..., ::2],  # strided view
        lambda a: a.view(NdarraySubclass),
        lambda a: a.tolist(),
    ],
    ids=["fortran", "strided", "subclass", "nested-list"],
)
def test_any_layout_gives_the_same_model(convert):
    est = fit(convert(X), convert(Y))
    assert est.to_bytes() == REFERENCE.to_bytes()
    np.testing.assert_array_equal(est.predict(convert(X)), REFERENCE.predict(X))


def test_other_element_types_are_cast_to_float64():
    Xi = np.arange(40).reshape(20, 2) % 7
    yi = np.arange(20) % 3
    expected = fit_predict(Xi.astype(float), yi.astype(float), Xi.astype(float))
    np.testing.assert_array_equal(fit_predict(Xi, yi, Xi), expected)
    Xb = Xi > 3
    np.testing.assert_array_equal(fit_predict(Xb, yi, Xb), fit_predict(Xb.astype(float), yi, Xb.astype(float)))


def test_caller_arrays_are_not_modified():
    Xf = np.asfortranarray(X.copy())
    w = np.ones(60)
    before = (Xf.copy(), w.copy())
    fit_predict(Xf, Y, Xf, sample_weight=w, X_val=Xf, y_val=Y)
    np.testing.assert_array_equal(Xf, before[0])
    np.testing.assert_array_equal(w, before[1])


def test_float_labels_are_cast_to_class_indices():
    y = (X[:, 0] > 0).astype(float)
    a = vc.VantrelClassifierCore(n_estimators=5)
    a.fit(X, y)
    b = vc.VantrelClassifierCore(n_estimators=5)
    b.fit(X, y.astype(np.int64))
    np.testing.assert_array_equal(a.predict_proba(X), b.predict_proba(X))


@pytest.mark.parametrize(
    "method,X_bad",
    [
        ("predict", np.zeros(3)),
        ("predict", np.zeros((2, 4, 1))),
        ("predict_proba", np.zeros(4)),
        ("decision_function", np.zeros((1, 1, 4))),
    ],
)
def test_prediction_input_must_be_2d(method, X_bad):
    est = vc.VantrelClassifierCore(n_estimators=2)
    est.fit(X, (Y > 0).astype(int))
    with pytest.raises(ValueError, match="^X must be a 2-D array$"):
        getattr(est, method)(X_bad)


def test_optional_arguments_absent_only_when_none():
    est = vc.VantrelRegressorCore(n_estimators=2)
    # With X_val None the targets are never looked at, whatever they hold.
    est.fit(X, Y, X_val=None, y_val=object())
    clf = vc.VantrelClassifierCore(n_estimators=2)
    clf.fit(X, (Y > 0).astype(int), X_val=None, y_val_idx=object())
    # Anything but None counts as given.
    with pytest.raises(ValueError, match="^sample_weight must be a 1-D array$"):
        est.fit(X, Y, sample_weight=1.0)
    with pytest.raises(ValueError, match="^X_val must be a 2-D array$"):
        est.fit(X, Y, X_val=[1.0, 2.0])


def test_sample_weight_conversion_errors_come_from_numpy():
    est = vc.VantrelRegressorCore(n_estimators=2)
    with pytest.raises(ValueError, match="could not convert string to float"):
        est.fit(X, Y, sample_weight="heavy")
    with pytest.raises(ValueError, match="^sample_weight must be a 1-D array$"):
        est.fit(X, Y, sample_weight=np.ones((60, 1)))


def test_array_parameters_refuse_unconvertible_objects_with_type_error():
    est = vc.VantrelRegressorCore(n_estimators=2)
    est.fit(X, Y)
    with pytest.raises(TypeError):
        est.predict([[1.0, "a", 2.0, 3.0]])
    with pytest.raises(TypeError):
        vc.VantrelRegressorCore().predict([["x"]])
    # None is no absent array here: numpy turns it into a 0-d array.
    with pytest.raises(ValueError, match="^X must be a 2-D array$"):
        est.fit(None, Y)


def test_no_squeezing_of_column_targets():
    with pytest.raises(ValueError, match="^y must be a 1-D array$"):
        vc.VantrelRegressorCore().fit(X, Y[:, None])
    with pytest.raises(ValueError, match="^y_idx must be a 1-D array$"):
        vc.VantrelClassifierCore().fit(X, (Y[:, None] > 0).astype(int))


def test_empty_dimensions_pass_the_coercion():
    est = vc.VantrelRegressorCore(n_estimators=2)
    est.fit(np.zeros((5, 0)), np.arange(5.0))
    assert est.n_features_in == 0
    np.testing.assert_allclose(est.predict(np.zeros((2, 0))), 2.0)
