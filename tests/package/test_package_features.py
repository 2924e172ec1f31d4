"""What the package's estimators make of real tables before the engine sees them: missing values
filled with values learnt at fit, categorical columns encoded, class weights, and the forms of
eval_set they take."""

import copy
import pickle
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import KFold, StratifiedKFold
from sklearn.preprocessing import TargetEncoder
from sklearn.utils.class_weight import compute_sample_weight

import _vantrel_core as vc
import vantrel
from core_defaults import CORE_DEFAULTS, CORE_LEARNER
from vantrel import VantrelClassifier, VantrelRegressor
from vantrel._exact import column_digits, medians
from vantrel._features import Features

# Small models: the core's parameters, and the package's model is the core's with them.
CORE_SMALL = {**CORE_DEFAULTS, "n_estimators": 15, "min_samples_leaf": 3, "random_state": 0}
SMALL = {**CORE_SMALL, **CORE_LEARNER, "early_stopping": False}


@pytest.fixture(scope="module")
def noisy_nan():
    """Two informative columns and a noise column with 20% of its values missing."""
    rng = np.random.default_rng(0)
    X = rng.normal(size=(1500, 3))
    y = (X[:, 0] + X[:, 1] > 0).astype(np.int64)
    X[rng.random(len(X)) < 0.2, 2] = np.nan
    return X, y


@pytest.mark.parametrize("missing", ["median", "mean"])
def test_a_nan_in_a_column_without_signal_barely_moves_its_row(noisy_nan, missing):
    X, y = noisy_nan
    clf = VantrelClassifier(n_estimators=60, random_state=0, missing=missing).fit(X[:1000], y[:1000])
    test = X[1000:].copy()
    test[:, 2] = np.nan
    moved = np.abs(clf.predict_proba(test)[:, 1] - clf.predict_proba(X[1000:])[:, 1])
    assert np.median(moved) < 0.02
    assert clf.score(test, y[1000:]) > 0.9
    # The fault it mends: routed as they are, such rows are predicted at chance.
    as_is = VantrelClassifier(n_estimators=60, random_state=0, missing="as_is")
    assert as_is.fit(X[:1000], y[:1000]).score(test, y[1000:]) < 0.8


@pytest.mark.parametrize("missing,statistic", [("median", np.nanmedian), ("mean", np.nanmean)])
@pytest.mark.parametrize("indicator", [False, True])
def test_fill_values_learnt_at_fit_serve_every_prediction(missing, statistic, indicator):
    rng = np.random.default_rng(1)
    X = rng.lognormal(size=(300, 4))
    X[rng.random(X.shape) < 0.1] = np.nan
    X[:, 3] = rng.normal(size=300)  # no missing value at fit
    y = np.nan_to_num(X[:, 0]) + X[:, 3]
    reg = VantrelRegressor(**SMALL, missing=missing, missing_indicator=indicator).fit(X, y)
    fill = statistic(X, axis=0)
    np.testing.assert_allclose(reg._features.fill, fill, rtol=1e-12)
    # The model is the core's, trained on the filled columns (and the indicators).
    filled = np.where(np.isnan(X), reg._features.fill, X)
    if indicator:
        filled = np.hstack([filled, np.isnan(X[:, :3]).astype(float)])
    core = vc.VantrelRegressorCore(**CORE_SMALL)
    core.fit(filled, y)
    assert reg._booster.to_bytes() == core.to_bytes()
    # A later NaN, also in the column that had none at fit, is predicted as its fill value.
    fresh = rng.lognormal(size=(50, 4))
    fresh[::3, 3] = np.nan
    fresh[::4, 0] = np.nan
    as_filled = np.where(np.isnan(fresh), reg._features.fill, fresh)
    if indicator:
        as_filled = np.hstack([as_filled, np.isnan(fresh[:, :3]).astype(float)])
    np.testing.assert_array_equal(reg.predict(fresh), core.predict(as_filled))
    np.testing.assert_array_equal(list(reg.staged_predict(fresh))[-1], reg.predict(fresh))
    assert reg.feature_importances_.shape == (4,)


def test_fill_values_of_extreme_and_empty_columns_are_finite():
    X = np.array([[1e308, np.nan, 1.0], [1e308, np.nan, 2.0], [-5.0, np.nan, 3.0]] * 10)
    y = np.arange(30.0)
    for missing in ("median", "mean"):
        reg = VantrelRegressor(**SMALL, missing=missing).fit(X, y)
        assert np.isfinite(reg._features.fill).all() and reg._features.fill[1] == 0.0
        assert np.isfinite(reg.predict(X)).all()


@pytest.mark.parametrize("zeros", [0, 9])  # mostly zeros (of both signs) read only the rest
def test_the_mean_fill_is_the_exact_mean_rounded_once(zeros):
    columns = [
        [1e308, 1e308, -1e308, 5.0] + [0.0, -0.0] * zeros,  # a running sum overflows
        [1e20, 1.0, -1e20, 2.0**-1074] + [-0.0, 0.0] * zeros,  # cancellation and a subnormal
        [0.1, 0.2, 0.3, 0.4] + [0.0, 0.0] * zeros,
    ]
    X = np.array(columns).T
    X = np.vstack([X, np.full((1, 3), np.nan)])
    fills = [VantrelRegressor(**SMALL, missing="mean").fit(rows, np.arange(len(X), dtype=float))
             ._features.fill for rows in (X, X[::-1])]
    exact = [float(sum(map(Fraction, column)) / len(column)) for column in columns]
    assert fills[0].tolist() == fills[1].tolist() == exact


@pytest.mark.parametrize("sizes", [(9,), (2, 0, 7), (1,) * 9])
def test_the_median_by_selection_over_blocks_is_the_in_process_fill(sizes):
    X = np.array([[-0.0, 0.0, 0.0, -0.0, np.nan, 3.0, -0.0, 0.0, 0.0],  # zeros of both signs
                  [5.0, -1e300, 2.5, 2.5, 2.5, -7.0, np.nan, 1e-310, 4.0],
                  [np.nan] * 8 + [-2.0],
                  [np.nan] * 9]).T
    fill = VantrelRegressor(**SMALL, missing="median").fit(X, np.arange(9.0))._features.fill
    blocks = np.split(X, np.cumsum(sizes)[:-1])
    selected = medians(lambda asked, r: sum(column_digits(b, asked, r) for b in blocks),
                       (~np.isnan(X)).sum(axis=0))
    assert selected.view(np.uint64).tolist() == fill.view(np.uint64).tolist()
    assert fill.tolist() == [0.0, 2.5, -2.0, 0.0]


@pytest.mark.parametrize("n_classes", [0, 2, 3])
def test_target_encoding_agrees_with_scikit_learns_target_encoder(n_classes):
    rng = np.random.default_rng(5)
    n = 900
    level = rng.choice(list("abcdefg"), size=n).astype(object)
    level[rng.random(n) < 0.05] = None
    x = rng.normal(size=n)
    if n_classes:
        y = rng.integers(0, n_classes, n)
    else:
        y = x + (level == "a") + rng.normal(size=n)
    frame = pd.DataFrame({"x": x, "level": level})
    features, X = Features.learn(x[:, None], frame, np.array([1]), y, n_classes, "mean",
                                 False, 7)
    encoding = features.categorical[0]
    codes = encoding.codes(frame["level"])
    several = n_classes > 2
    folds = (StratifiedKFold if several else KFold)(5, shuffle=True, random_state=7)
    reference = TargetEncoder(target_type="multiclass" if several else "continuous", cv=folds)
    cross_fitted = reference.fit_transform(codes[:, None], y if several else y.astype(float))
    np.testing.assert_allclose(X[:, 1:], cross_fitted, rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(encoding.table[reference.categories_[0]],
                               np.array(reference.encodings_).T, rtol=1e-13, atol=1e-15)


def test_eval_set_rows_are_filled_as_the_training_rows(noisy_nan):
    X, y = noisy_nan
    clf = VantrelClassifier(**{**CORE_DEFAULTS, "n_estimators": 30}, **CORE_LEARNER,
                            random_state=0, early_stopping=False)
    clf.fit(X[:1000], y[:1000], eval_set=(X[1000:], y[1000:]))
    core = vc.VantrelClassifierCore(n_estimators=30, random_state=0)
    fill = clf._features.fill
    core.fit(np.where(np.isnan(X[:1000]), fill, X[:1000]), y[:1000],
             X_val=np.where(np.isnan(X[1000:]), fill, X[1000:]), y_val_idx=y[1000:])
    np.testing.assert_array_equal(clf.validation_loss_, core.validation_loss)


@pytest.fixture(scope="module")
def table():
    """A table of numeric, category, object, string and boolean columns; the target depends
    on the numbers, the category and the high-cardinality city."""
    rng = np.random.default_rng(2)
    n = 1200
    cities = np.array([f"city{i:02d}" for i in range(40)])
    city = cities[rng.integers(0, 40, n)]
    colour = rng.choice(["red", "green", "blue"], n)
    frame = pd.DataFrame({
        "x": rng.normal(size=n),
        "colour": pd.Categorical(colour),
        "city": city.astype(object),
        "shape": pd.Series(rng.choice(["round", "square"], n), dtype="string"),
        "flag": rng.random(n) < 0.3,
    })
    frame.loc[rng.random(n) < 0.05, "colour"] = np.nan
    frame.loc[rng.random(n) < 0.05, "x"] = np.nan
    effect = np.searchsorted(cities, city) % 5 - 2.0
    score = np.nan_to_num(frame["x"].to_numpy()) + (colour == "red") * 1.5 + effect
    y = np.where(score + rng.normal(scale=0.5, size=n) > 0, "yes", "no")
    return frame, y, score


def test_categorical_columns_fit_and_predict_and_keep_the_users_columns(table):
    frame, y, _ = table
    clf = VantrelClassifier(n_estimators=60, random_state=0).fit(frame[:900], y[:900])
    assert clf.n_features_in_ == 5
    assert clf.feature_names_in_.tolist() == ["x", "colour", "city", "shape", "flag"]
    encoded = {c.column: c for c in clf._features.categorical}
    assert sorted(encoded) == [1, 2, 3]  # flag is boolean, a number
    assert encoded[1].target and encoded[1].missing_level and encoded[2].target
    assert not encoded[3].target and encoded[3].table.shape[1] == 2  # two levels, one-hot
    importances = clf.feature_importances_
    assert importances.shape == (5,) and importances.sum() == pytest.approx(1.0)
    # The two strong columns rank above both noise columns; the weak colour does not (below).
    assert importances[[0, 2]].min() > importances[[3, 4]].max()
    assert clf.score(frame[900:], y[900:]) > 0.85
    np.testing.assert_array_equal(list(clf.staged_predict_proba(frame[900:]))[-1],
                                  clf.predict_proba(frame[900:]))
    stopped = VantrelClassifier(n_estimators=60, random_state=0, early_stopping=False)
    stopped.fit(frame[:900], y[:900], eval_set=(frame[900:], y[900:]))
    assert np.isfinite(stopped.validation_loss_).all() and len(stopped.validation_loss_) == 60
    # The same table as a numpy array of objects, its columns named by index or by mask, and
    # the city as a category named by name.
    proba = clf.predict_proba(frame[900:])
    values = frame.astype(object).to_numpy()
    as_category = frame.assign(city=frame["city"].astype("category"))
    for named, X in (([1, 2, 3], values), ([False, True, True, True, False], values),
                     (["city"], as_category)):
        again = VantrelClassifier(n_estimators=60, random_state=0, categorical_features=named)
        np.testing.assert_array_equal(again.fit(X[:900], y[:900]).predict_proba(X[900:]), proba)


@pytest.mark.xfail(strict=True, reason=(
    "an oblique split credits a balanced binary noise column with what its term moves at the "
    "threshold, which SEFR fits to the node's rows: shape gets 0.10-0.15 of the gain, about "
    "as much as the informative colour (LightGBM's gain importance: 0.02)"))
def test_every_informative_column_ranks_above_the_noise_columns(table):
    frame, y, _ = table
    importances = VantrelClassifier(n_estimators=60, random_state=0).fit(
        frame[:900], y[:900]).feature_importances_
    assert importances[[0, 1, 2]].min() > importances[[3, 4]].max()


def test_unseen_and_missing_levels_are_encoded_as_no_level(table):
    frame, y, _ = table
    clf = VantrelClassifier(n_estimators=40, random_state=0).fit(frame, y)
    colour, city, shape = clf._features.categorical
    rows = frame[:4].copy()
    rows["colour"] = ["purple", None, "red", "red"]  # the colour had missing values at fit
    rows["city"] = ["city01", "nowhere", None, "city01"]  # the city had none
    rows["shape"] = ["oval", "round", "square", "round"]
    encoded = clf._features.transform(rows)[:, len(clf._features.numeric):]
    prior = (y == "yes").mean()
    levels = list(colour.levels)
    red = colour.table[levels.index("red"), 0]
    assert encoded[:, 0].tolist() == [prior, colour.table[3, 0], red, red]
    assert encoded[:, 1].tolist() == [city.table[1, 0], prior, prior, city.table[1, 0]]
    assert encoded[:, 2:].tolist() == [[0, 0], [1, 0], [0, 1], [1, 0]]
    # The missing colour has a level of its own, learnt from the rows that lacked it.
    assert colour.table[3, 0] != pytest.approx(prior)
    # Prediction takes them without complaint.
    assert clf.predict_proba(rows).shape == (4, 2)


def test_target_encoding_is_cross_fitted_so_a_noise_level_per_row_earns_nothing():
    rng = np.random.default_rng(3)
    n = 2000
    frame = pd.DataFrame({"x": rng.normal(size=n),
                          "id": [f"row{i % 1000}" for i in range(n)]})  # 2 rows per level
    y = frame["x"].to_numpy() + rng.normal(scale=1.0, size=n)
    reg = VantrelRegressor(n_estimators=40, random_state=0, early_stopping=False)
    reg.fit(frame[:1500], y[:1500])
    assert reg._features.categorical[0].target
    assert reg.feature_importances_[1] < 0.15
    assert reg.score(frame[1500:], y[1500:]) > 0.35


def test_levels_of_a_numeric_column_match_whatever_its_dtype_at_prediction():
    rng = np.random.default_rng(4)
    frame = pd.DataFrame({"x": rng.normal(size=400), "code": rng.integers(0, 6, 400)})
    y = frame["x"] + (frame["code"] == 3) * 2.0
    reg = VantrelRegressor(**SMALL, categorical_features=["code"]).fit(frame, y)
    as_float = frame.assign(code=frame["code"].astype(float))
    as_category = frame.assign(code=frame["code"].astype("category"))
    for other in (as_float, as_category):
        np.testing.assert_array_equal(reg.predict(other), reg.predict(frame))


BAD_COLUMNS = [
    (dict(categorical_features=["nope"]), "names columns that X does not have"),
    (dict(categorical_features=[5]), "indices outside 0..2"),
    (dict(categorical_features=[True, False]), "one value per column of X"),
    (dict(categorical_features="x"), "categorical_features must be"),
    (dict(categorical_features=[0, "x"]), "categorical_features must be"),
]


@pytest.mark.parametrize("params,message", BAD_COLUMNS)
def test_bad_categorical_features_fail_with_a_clear_error(params, message):
    frame = pd.DataFrame({"x": [1.0, 2.0, 3.0] * 10, "y": [0.0, 1.0, 0.0] * 10,
                          "z": [3.0, 1.0, 2.0] * 10})
    with pytest.raises(ValueError, match=message):
        VantrelRegressor(**params).fit(frame, np.arange(30.0))
    with pytest.raises(ValueError, match="need X as a DataFrame"):
        VantrelRegressor(categorical_features=["x"]).fit(frame.to_numpy(), np.arange(30.0))


def test_a_text_column_in_a_numeric_position_at_prediction_is_refused(table):
    frame, y, _ = table
    clf = VantrelClassifier(**SMALL).fit(frame, y)
    with pytest.raises(ValueError, match="could not convert"):
        clf.predict(frame.assign(x="text"))
    with pytest.raises(ValueError, match="feature names should match"):
        clf.predict(frame[["colour", "x", "city", "shape", "flag"]])


def test_the_transformation_travels_with_pickles_and_model_files(table, tmp_path):
    frame, y, score = table
    fitted = [VantrelClassifier(n_estimators=30, random_state=0, missing_indicator=True)
              .fit(frame, y),
              VantrelRegressor(n_estimators=30, random_state=0, missing="mean")
              .fit(frame, score)]
    rows = frame.copy()
    rows.loc[:5, "city"] = "unseen"
    for est in fitted:
        est.save(tmp_path / "model.vantrel")
        for again in (pickle.loads(pickle.dumps(est)), copy.deepcopy(est),
                      vantrel.load(tmp_path / "model.vantrel")):
            assert again.get_params() == est.get_params()
            np.testing.assert_array_equal(again.predict(rows), est.predict(rows))
            np.testing.assert_array_equal(again.feature_importances_, est.feature_importances_)


def test_model_files_before_fill_values_load_as_they_were_trained(tmp_path):
    from vantrel._model_file import read_model_file, write_model_file

    rng = np.random.default_rng(5)
    X = rng.normal(size=(200, 3))
    X[::5, 1] = np.nan
    reg = VantrelRegressor(**SMALL, missing="as_is").fit(X, X[:, 0])
    reg.save(tmp_path / "new.vantrel")
    kind, meta, core = read_model_file(tmp_path / "new.vantrel")
    del meta["features"], meta["params"]["missing"], meta["params"]["missing_indicator"]
    del meta["params"]["categorical_features"]
    write_model_file(tmp_path / "old.vantrel", kind, meta, core)
    old = vantrel.load(tmp_path / "old.vantrel")
    assert old.missing == "as_is"
    np.testing.assert_array_equal(old.predict(X), reg.predict(X))


FEATURE_EDITS = [
    ("fill of the wrong length", lambda f: f.update(fill=[0.0]), "'fill' as 3 numbers"),
    ("infinite fill", lambda f: f.update(fill=[0.0, float("inf"), 0.0]), "non-finite"),
    ("unknown strategy", lambda f: f.update(missing="zero"), "'missing' as one of"),
    ("indicator past the columns", lambda f: f.update(indicated=[3]), "'indicated'"),
    ("another column count", lambda f: f.update(n_features=6, fill=f["fill"] + [0.0]),
     "'n_features_in' is 5, but 'features' has 6 columns"),
    ("repeated level", lambda f: f["categorical"][0].update(levels=["a", "a"]), "repeated"),
    ("short table", lambda f: f["categorical"][1].update(table=[[0.5]]), "rows of numbers"),
    ("level of the wrong type", lambda f: f["categorical"][0].update(levels=[1, 2]),
     "levels' as strings"),
]


@pytest.mark.parametrize("case,edit,message", FEATURE_EDITS, ids=[c[0] for c in FEATURE_EDITS])
def test_model_files_with_broken_features_are_refused(tmp_path, case, edit, message):
    from vantrel._model_file import read_model_file, write_model_file

    rng = np.random.default_rng(6)
    frame = pd.DataFrame({"x": rng.normal(size=300), "few": rng.choice(["a", "b"], 300),
                          "many": [f"v{i}" for i in rng.integers(0, 30, 300)],
                          "z": rng.normal(size=300), "w": rng.normal(size=300)})
    frame.loc[::4, "z"] = np.nan
    reg = VantrelRegressor(**SMALL, missing_indicator=True).fit(frame, frame["x"])
    reg.save(tmp_path / "model.vantrel")
    kind, meta, core = read_model_file(tmp_path / "model.vantrel")
    edit(meta["features"])
    write_model_file(tmp_path / "edited.vantrel", kind, meta, core)
    with pytest.raises(ValueError, match=message):
        vantrel.load(tmp_path / "edited.vantrel")


def test_the_classifier_shares_the_regressors_parameters_and_defaults():
    shared = VantrelRegressor().get_params()
    assert {**shared, "class_weight": None} == VantrelClassifier().get_params()


@pytest.mark.parametrize("class_weight", ["balanced", {"no": 3.0}, {"no": 0.5, "yes": 2.0}])
def test_class_weight_multiplies_the_sample_weights(table, class_weight):
    frame, y, _ = table
    X = frame[["x"]].to_numpy()
    w = np.random.default_rng(7).uniform(0.5, 2.0, len(y))
    weighted = VantrelClassifier(**SMALL, class_weight=class_weight).fit(X, y, sample_weight=w)
    by_hand = VantrelClassifier(**SMALL).fit(
        X, y, sample_weight=w * compute_sample_weight(class_weight, y))
    assert weighted._booster.to_bytes() == by_hand._booster.to_bytes()
    alone = VantrelClassifier(**SMALL, class_weight=class_weight).fit(X, y)
    by_hand.fit(X, y, sample_weight=compute_sample_weight(class_weight, y))
    assert alone._booster.to_bytes() == by_hand._booster.to_bytes()


def test_balanced_class_weight_raises_the_recall_of_a_rare_class():
    rng = np.random.default_rng(8)
    X = rng.normal(size=(3000, 2))
    y = (X[:, 0] + rng.normal(scale=1.0, size=3000) > 2.0).astype(int)  # about 8% ones
    plain = VantrelClassifier(n_estimators=40, random_state=0).fit(X, y)
    balanced = VantrelClassifier(n_estimators=40, random_state=0, class_weight="balanced")
    balanced.fit(X, y)
    recall = [(est.predict(X)[y == 1] == 1).mean() for est in (plain, balanced)]
    assert recall[1] > recall[0] + 0.2


@pytest.mark.parametrize("class_weight", ["equal", {"yes": -1.0}, {"yes": np.nan}, ["yes"]])
def test_bad_class_weights_fail_at_fit_naming_the_parameter(table, class_weight):
    frame, y, _ = table
    with pytest.raises(ValueError, match="^class_weight must be"):
        VantrelClassifier(class_weight=class_weight).fit(frame[["x"]], y)


def test_class_weight_dict_survives_a_model_file(table, tmp_path):
    frame, y, _ = table
    clf = VantrelClassifier(**SMALL, class_weight={"yes": 2.0}).fit(frame[["x"]], y)
    clf.save(tmp_path / "model.vantrel")
    assert vantrel.load(tmp_path / "model.vantrel").class_weight == {"yes": 2.0}
    ints = VantrelClassifier(**SMALL, class_weight={1: 2.0}).fit(frame[["x"]], y == "yes")
    ints.save(tmp_path / "ints.vantrel")
    assert vantrel.load(tmp_path / "ints.vantrel").class_weight == {1: 2.0}


def test_eval_set_takes_a_pair_or_a_list_of_one_pair(noisy_nan):
    X, y = noisy_nan
    clf = VantrelClassifier(n_estimators=20, random_state=0)
    pair = clf.fit(X[:1000], y[:1000], eval_set=(X[1000:], y[1000:])).validation_loss_
    listed = clf.fit(X[:1000], y[:1000], eval_set=[(X[1000:], y[1000:])]).validation_loss_
    np.testing.assert_array_equal(pair, listed)
    with pytest.raises(ValueError, match="holds 2 validation sets"):
        clf.fit(X, y, eval_set=[(X[:10], y[:10]), (X[10:20], y[10:20])])
    for wrong in ([], (X,), X[:2], "data"):
        with pytest.raises(ValueError, match="a pair .X_val, y_val. or a list of one pair"):
            clf.fit(X, y, eval_set=wrong)
