"""The package's estimators as scikit-learn sees them: its estimator checks, model selection
tools, copies, label encoding, input validation and the parameters of the package."""

import copy
import inspect
import pickle
import sys

import joblib
import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.model_selection import GridSearchCV, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import parametrize_with_checks

import _vantrel_core as vc
from core_defaults import CORE_DEFAULTS
from vantrel import VantrelClassifier, VantrelRegressor
from vantrel._base import EXPECTED_FAILED_CHECKS

# Small models, the core's with the same parameters.
SMALL = {**CORE_DEFAULTS, "n_estimators": 15, "min_samples_leaf": 3, "random_state": 0,
         "early_stopping": False}


@parametrize_with_checks([VantrelClassifier(), VantrelRegressor(), VantrelClassifier(learner="hist"),
                          VantrelRegressor(learner="hist")],
                         expected_failed_checks=lambda est: EXPECTED_FAILED_CHECKS)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


@pytest.fixture(scope="module")
def classification():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 4))
    y = np.where(X[:, 0] + 0.5 * X[:, 1] > 0, "yes", "no")
    return X, y


@pytest.fixture(scope="module")
def regression():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(300, 4))
    return X, X[:, 0] - 2 * X[:, 2] + rng.normal(scale=0.1, size=300)


def fitted_pair(classification, regression):
    (Xc, yc), (Xr, yr) = classification, regression
    return [(VantrelClassifier(**SMALL).fit(Xc, yc), Xc), (VantrelRegressor(**SMALL).fit(Xr, yr), Xr)]


def predictions(est, X):
    out = [est.predict(X)]
    if hasattr(est, "predict_proba"):
        out += [est.predict_proba(X), est.decision_function(X)]
    return out


def test_pickle_deepcopy_and_joblib_keep_model_and_package_fields(classification, regression,
                                                                  tmp_path):
    for est, X in fitted_pair(classification, regression):
        X_val, y_val = X[:50], est.predict(X[:50])
        est.set_params(reg_lambda=2.5, n_jobs=-1).fit(X, est.predict(X), eval_set=(X_val, y_val))
        path = tmp_path / "est.joblib"
        joblib.dump(est, path)
        for again in (pickle.loads(pickle.dumps(est)), copy.deepcopy(est), joblib.load(path)):
            assert again._booster.to_bytes() == est._booster.to_bytes()
            assert again.reg_lambda == 2.5 and again.n_jobs == -1
            np.testing.assert_array_equal(again.validation_loss_, est.validation_loss_)
            assert len(again.validation_loss_) == again.n_iter_ > 0
            assert again.best_iteration_ == est.best_iteration_
            np.testing.assert_array_equal(again.feature_importances_, est.feature_importances_)
            for a, b in zip(predictions(again, X), predictions(est, X)):
                np.testing.assert_array_equal(a, b)


def test_a_pickle_from_before_the_learnt_features_keeps_predicting(classification, regression):
    for est, X in fitted_pair(classification, regression):
        est.set_params(missing="as_is")
        est.fit(X, est.predict(X))
        state = pickle.loads(pickle.dumps(est)).__getstate__()
        del state["_features"], state["missing"]
        old = type(est).__new__(type(est))
        old.__setstate__(state)
        assert old.missing == "as_is"
        for a, b in zip(predictions(old, X), predictions(est, X)):
            np.testing.assert_array_equal(a, b)


def test_clone_pipeline_and_cross_val_score(classification, regression):
    for est, X in fitted_pair(classification, regression):
        y = est.predict(X)
        fresh = clone(est)
        assert fresh.get_params() == est.get_params() and not hasattr(fresh, "_booster")
        scores = cross_val_score(make_pipeline(StandardScaler(), fresh), X, y, cv=3)
        assert scores.shape == (3,) and scores.min() > 0.5


@pytest.mark.parametrize("backend", ["threading", "loky"])
def test_grid_search_with_two_jobs(classification, backend):
    X, y = classification
    grid = GridSearchCV(VantrelClassifier(**SMALL), {"max_depth": [1, 2], "learning_rate": [0.1, 0.3]},
                        cv=3, n_jobs=2)
    with joblib.parallel_backend(backend, n_jobs=2):
        grid.fit(X, y)
    sequential = GridSearchCV(VantrelClassifier(**SMALL), grid.param_grid, cv=3).fit(X, y)
    np.testing.assert_array_equal(grid.cv_results_["mean_test_score"],
                                  sequential.cv_results_["mean_test_score"])
    assert grid.best_estimator_.classes_.tolist() == ["no", "yes"]


LABELS = [
    ("strings", np.array(["cat", "dog", "emu"])),
    ("booleans", np.array([False, True])),
    ("sparse ints", np.array([2019, 2020])),
    ("negative ints", np.array([-7, 0, 10**12])),
    ("whole floats", np.array([1.0, 3.0, 5.0])),
]


@pytest.mark.parametrize("name,labels", LABELS, ids=[c[0] for c in LABELS])
def test_labels_of_any_kind_give_exactly_their_classes(name, labels):
    rng = np.random.default_rng(2)
    X = rng.normal(size=(120, 3))
    codes = np.argmax(X[:, : len(labels)] if len(labels) <= 3 else X, axis=1) % len(labels)
    y = labels[codes]
    clf = VantrelClassifier(**SMALL).fit(X, y)
    np.testing.assert_array_equal(clf.classes_, np.sort(labels))
    width = len(labels)
    assert clf.predict_proba(X).shape == (120, width)
    assert clf._booster.n_classes == width
    assert set(clf.predict(X)) <= set(labels)
    assert clf.score(X, y) > 0.8
    # The same model as the core trained on the class indices.
    core = vc.VantrelClassifierCore(n_estimators=15, min_samples_leaf=3, random_state=0)
    core.fit(X, np.searchsorted(np.sort(labels), y))
    assert clf._booster.to_bytes() == core.to_bytes()


def test_dataframe_columns_are_checked_by_name(regression):
    X, y = regression
    frame = pd.DataFrame(X, columns=["a", "b", "c", "d"])
    reg = VantrelRegressor(**SMALL).fit(frame, y)
    assert reg.feature_names_in_.tolist() == ["a", "b", "c", "d"]
    with pytest.warns(UserWarning, match="does not have valid feature names"):
        np.testing.assert_array_equal(reg.predict(frame), reg.predict(X))
    with pytest.raises(ValueError, match="feature names should match"):
        reg.predict(frame[["b", "a", "c", "d"]])
    with pytest.raises(ValueError, match="feature names should match"):
        reg.predict(frame.rename(columns={"d": "e"}))
    with pytest.raises(ValueError, match="4 features"), pytest.warns(UserWarning):
        reg.predict(X[:, :3])


BAD_INPUTS = [
    ("target NaN", "regressor", dict(y_at={3: np.nan}), "Input y contains NaN"),
    ("target inf", "regressor", dict(y_at={3: np.inf}), "Input y contains infinity"),
    ("label NaN", "classifier", dict(y_at={3: np.nan}), "Input y contains NaN"),
    ("weight NaN", "classifier", dict(w_at={0: np.nan}), "sample_weight contains NaN"),
    ("weight inf", "regressor", dict(w_at={0: np.inf}), "sample_weight contains infinity"),
    ("weight negative", "regressor", dict(w_at={0: -1.0}), "Negative values in data"),
    ("validation target NaN", "regressor", dict(y_val_at={0: np.nan}), "y_val contains NaN"),
    ("unseen validation label", "classifier", dict(y_val_at={0: 7.0}), "not seen in training"),
    ("targets of opposite extremes", "regressor", dict(y_at={3: 1e308, 4: -1e308}),
     r"^y: the targets span inf \(from -1e\+308 to 1e\+308\); float64 cannot hold"),
    ("targets too far apart for the rows", "regressor", dict(y_at={3: 1e149}),
     r"^y: the targets span 1e\+149 .* over 60 rows, which needs a span of at most 5.46e\+148"),
    ("a validation target far from the rest", "regressor", dict(y_val_at={0: 1e300}),
     r"^y: the targets span 1e\+300"),
]


@pytest.mark.parametrize("case,kind,edits,message", BAD_INPUTS, ids=[c[0] for c in BAD_INPUTS])
def test_non_finite_targets_and_weights_are_rejected(case, kind, edits, message):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(60, 2))
    y = (X[:, 0] > 0).astype(float)
    w = np.ones(60)
    y_val = y[:10].copy()
    for key, target in (("y_at", y), ("w_at", w), ("y_val_at", y_val)):
        for i, v in edits.get(key, {}).items():
            target[i] = v
    est = VantrelClassifier(**SMALL) if kind == "classifier" else VantrelRegressor(**SMALL)
    with pytest.raises(ValueError, match=message):
        est.fit(X, y, sample_weight=w, eval_set=(X[:10], y_val))


def test_wide_targets_train_soundly_and_training_that_overflows_fails(regression):
    X, y = regression
    # Scaling by a power of two is exact in every sum, so the model is the scaled one.
    scale = 2.0**480
    assert np.ptp(y) * scale * len(y) < 2.0**500
    reg = VantrelRegressor(**SMALL).fit(X, y)
    wide = VantrelRegressor(**SMALL).fit(X, y * scale)
    np.testing.assert_array_equal(wide.predict(X), reg.predict(X) * scale)
    np.testing.assert_array_equal(wide.feature_importances_, reg.feature_importances_)
    # Without early stopping, which would keep the iterations before the overflow; the
    # classifier's leaf values undamped, or its scores stay below the largest double.
    for est in (VantrelRegressor(n_estimators=20, learning_rate=1e30, early_stopping=False),
                VantrelRegressor(n_estimators=1500, learning_rate=3.0, max_depth=1,
                                 early_stopping=False),
                VantrelClassifier(n_estimators=20, learning_rate=1e307, reg_lambda=0.0,
                                  early_stopping=False)):
        with pytest.raises(ValueError, match="^training overflowed float64, so the model's"):
            est.fit(X, y if est.kind == "regressor" else y > np.median(y))
        assert not hasattr(est, "_booster")


def test_missing_as_is_routes_missing_values_as_the_core_routes_them(regression):
    X, y = regression
    X = X.copy()
    X[::7, 1] = np.nan
    reg = VantrelRegressor(**SMALL, missing="as_is").fit(X, y)
    core = vc.VantrelRegressorCore(n_estimators=15, min_samples_leaf=3, random_state=0)
    core.fit(X, y)
    np.testing.assert_array_equal(reg.predict(X), core.predict(X))


BAD_PARAMS = [
    ("n_estimators", -1), ("n_estimators", 2.0), ("learning_rate", 0.0), ("max_depth", -1),
    ("min_samples_leaf", 0), ("min_samples_split", 1), ("subsample", 1.5), ("split_mode", "oblique"),
    ("reg_lambda", -1.0), ("random_state", -1), ("random_state", 2**32), ("early_stopping", "yes"),
    ("validation_fraction", 1.0), ("n_iter_no_change", 0), ("time_limit", 0.0), ("verbose", -1),
    ("n_jobs", 0), ("learning_rate", 10**400), ("subsample", 10**400), ("reg_lambda", 10**400),
    ("time_limit", -(10**400)), ("validation_fraction", 10**400),
]


@pytest.mark.parametrize("name,value", BAD_PARAMS)
def test_invalid_parameters_fail_at_fit_naming_the_parameter(name, value):
    X = np.random.default_rng(4).normal(size=(30, 2))
    with pytest.raises(ValueError, match=f"^{name} must be"):
        VantrelRegressor(**{name: value}).fit(X, X[:, 0])


@pytest.mark.skipif(sys.version_info < (3, 11), reason="Python 3.10 names no class in the error")
@pytest.mark.parametrize("cls", [VantrelClassifier, VantrelRegressor])
def test_a_wrong_argument_names_the_public_class(cls):
    init = rf"^{cls.__name__}\.__init__\(\) "
    with pytest.raises(TypeError, match=init + "got an unexpected keyword argument 'foo'"):
        cls(foo=1)
    with pytest.raises(TypeError, match=init + "takes"):
        cls(*range(40))


@pytest.mark.parametrize("cls", [VantrelClassifier, VantrelRegressor])
def test_the_parameter_table_makes_the_signature_the_docs_and_the_checks(cls):
    table = cls._parameters
    signature = inspect.signature(cls.__init__).parameters
    assert list(signature)[1:] == list(table)
    assert all(signature[name].default is p.default for name, p in table.items())
    # By position in the table's order, each value kept as it is, no field left on the class.
    values = [object() for _ in table]
    est = cls(*values)
    assert all(getattr(est, name) is value for name, value in zip(table, values))
    assert not any(name in vars(klass) for klass in cls.__mro__ for name in table)
    for name, p in table.items():
        assert f"\n    {name} : {p.kind}, default=" in cls.__doc__, name
        with pytest.raises(ValueError, match=f"^{name} must be"):
            p.check(values[0])
    shared = list(VantrelRegressor._parameters)
    assert list(table) == (shared + ["class_weight"] if cls is VantrelClassifier else shared)


def test_random_state_the_scikit_learn_way(regression):
    X, y = regression
    params = dict(n_estimators=10, subsample=0.5, min_samples_leaf=3)

    def model(random_state):
        est = VantrelRegressor(**{**CORE_DEFAULTS, **params}, early_stopping=False,
                               random_state=random_state)
        return est.fit(X, y)._booster.to_bytes()

    # An int is the core's seed itself, up to the largest 32-bit one.
    for seed in (0, 2**32 - 1):
        core = vc.VantrelRegressorCore(random_state=seed, **params)
        core.fit(X, y)
        assert model(seed) == core.to_bytes()
        assert model(np.int64(seed)) == core.to_bytes()
    # A RandomState supplies the seed: equal states give equal models, and it advances.
    state = np.random.RandomState(5)
    first = model(state)
    assert first == model(np.random.RandomState(5))
    assert model(state) != first
    assert model(None) != model(None)  # drawn from numpy's global state


def test_early_stopping_auto_switches_on_for_large_data():
    rng = np.random.default_rng(6)
    X = rng.normal(size=(10_000, 3))
    y = X[:, 0] + rng.normal(scale=3.0, size=len(X))
    big = VantrelRegressor(n_estimators=400, learning_rate=0.5, early_stopping="auto",
                           n_iter_no_change=10, random_state=0).fit(X, y)
    assert len(big.validation_loss_) == big.n_iter_ < 400
    assert big.best_iteration_ == big.n_iter_ - 10 == int(np.argmin(big.validation_loss_)) + 1
    small = VantrelRegressor(n_estimators=40, early_stopping="auto",
                             random_state=0).fit(X[:9_999], y[:9_999])
    assert small.n_iter_ == small.best_iteration_ == 40 and len(small.validation_loss_) == 0
    off = VantrelRegressor(n_estimators=40, early_stopping=False, random_state=0).fit(X, y)
    assert off.n_iter_ == 40 and len(off.validation_loss_) == 0


def test_early_stopping_hold_out_keeps_every_class_in_training():
    rng = np.random.default_rng(7)
    X = rng.normal(size=(40, 2))
    y = np.array(["a"] * 38 + ["rare"] + ["b"])  # single rows cannot be stratified
    clf = VantrelClassifier(n_estimators=5, min_samples_leaf=1, early_stopping=True,
                            validation_fraction=0.5, random_state=0).fit(X, y)
    assert clf.classes_.tolist() == ["a", "b", "rare"]
    assert clf.predict_proba(X).shape == (40, 3)
    assert len(clf.validation_loss_) == clf.n_iter_


@pytest.mark.parametrize("rows,n_classes,stops", [
    (1, 0, False),    # no row to hold out beside the training row
    (1, 1, False),
    (2, 2, False),    # the validation row's class moves to training
    (12, 3, True),    # 2 validation rows cannot hold 3 classes: held out unstratified
    (25, 0, True),
])
def test_early_stopping_on_few_rows_holds_out_what_it_can(rows, n_classes, stops):
    X = np.random.default_rng(8).normal(size=(rows, 2))
    if n_classes:
        est = VantrelClassifier(early_stopping=True, n_estimators=20, random_state=0)
        y = np.arange(rows) % n_classes
    else:
        est = VantrelRegressor(early_stopping=True, n_estimators=20, random_state=0)
        y = X[:, 0]
    est.fit(X, y)
    assert (len(est.validation_loss_) == est.n_iter_) if stops else (
        len(est.validation_loss_) == 0 and est.n_iter_ == 20)
    assert est.predict(X).shape == (rows,)


def test_eval_set_gives_history_and_early_stopping_rounds(classification):
    X, y = classification
    kept = VantrelClassifier(n_estimators=60, learning_rate=0.8, n_iter_no_change=3, random_state=0)
    kept.fit(X[:200], y[:200], eval_set=(X[200:], y[200:]))
    loss = kept.validation_loss_
    assert kept.n_iter_ == len(loss) and kept.best_iteration_ == int(np.argmin(loss)) + 1
    assert kept._booster.n_iterations == kept.best_iteration_
    unstopped = clone(kept).set_params(early_stopping=False)
    unstopped.fit(X[:200], y[:200], eval_set=(X[200:], y[200:]))
    assert unstopped.n_iter_ == unstopped.best_iteration_ == 60 == len(unstopped.validation_loss_)
    with pytest.raises(ValueError, match="pair"):
        kept.fit(X, y, eval_set=(X,))


def test_a_failed_fit_keeps_the_previous_fitted_state(classification):
    X, y = classification
    clf = VantrelClassifier(**SMALL).fit(X[:, :3], y)
    before = clf._booster.to_bytes(), clf.n_features_in_, clf.classes_.tolist(), clf.n_iter_
    other = np.array(["p", "q", "r"])[np.arange(len(y)) % 3]
    with pytest.raises(ValueError, match="not seen in training"):
        frame = pd.DataFrame(X, columns=list("abcd"))
        clf.fit(frame, other, eval_set=(frame[:5], ["z"] * 5))
    assert (clf._booster.to_bytes(), clf.n_features_in_, clf.classes_.tolist(), clf.n_iter_) == before
    assert not hasattr(clf, "feature_names_in_")
    clf.predict(X[:, :3])


def test_time_limit_ends_a_huge_tree_count(regression):
    X, y = regression
    reg = VantrelRegressor(n_estimators=2**31 - 1, time_limit=0.2, early_stopping=False)
    reg.fit(X, y)
    assert 0 < reg.n_iter_ == reg.best_iteration_ < 2**31 - 1
