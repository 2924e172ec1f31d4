"""The histogram learner of the package (learner="hist"): the same model for any thread count and
any order of the rows, models that the core module loads and predicts alike, awkward columns,
and its parameters."""

import pickle

import numpy as np
import pytest
from sklearn.base import clone

import _vantrel_core as vc
import vantrel
from vantrel import VantrelClassifier, VantrelRegressor

CORES = {VantrelClassifier: vc.VantrelClassifierCore, VantrelRegressor: vc.VantrelRegressorCore}
MODES = ["sefr_only", "axis_fallback", "hybrid_sampled", "hybrid"]
KINDS = [(VantrelClassifier, 2), (VantrelClassifier, 3), (VantrelRegressor, 0)]
KIND_IDS = ["binary", "3 classes", "regressor"]


def data(n_classes, rows=3000, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, 8))
    X[:, 3] = np.round(X[:, 3])  # few distinct values
    X[rng.random(X.shape) < 0.02] = np.nan
    signal = np.nan_to_num(X[:, 0] - X[:, 1] + 0.5 * X[:, 3])
    if n_classes == 0:
        # Integer targets: their mean, the base score, is the same sum in any row order.
        return X, np.round(3 * signal + rng.normal(size=rows))
    return X, np.digitize(signal + rng.normal(size=rows), np.linspace(-1, 1, n_classes - 1))


def hist(cls, **params):
    # Missing values reach the learner as they are, as in the core module.
    params.setdefault("missing", "as_is")
    return cls(learner="hist", early_stopping=False, n_estimators=15, max_depth=4,
               random_state=7, **params)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("cls,n_classes", KINDS, ids=KIND_IDS)
def test_same_model_for_any_thread_count_and_any_order_of_row_blocks(cls, n_classes, mode):
    # The importances too: their sums are integer sums.
    X, y = data(n_classes)

    def fitted(est):
        return est._booster.to_bytes(), est.feature_importances_.tobytes()

    model = fitted(hist(cls, split_mode=mode).fit(X, y))
    for n_jobs in (2, 3, 8):
        assert fitted(hist(cls, split_mode=mode, n_jobs=n_jobs).fit(X, y)) == model
    # The rows in blocks, the blocks in another order.
    blocks = np.array_split(np.arange(len(y)), 6)
    order = np.concatenate([blocks[i] for i in (4, 1, 5, 0, 3, 2)])
    assert fitted(hist(cls, split_mode=mode, n_jobs=3).fit(X[order], y[order])) == model


@pytest.mark.parametrize("cls,n_classes", KINDS, ids=KIND_IDS)
def test_the_core_module_loads_a_hist_model_and_predicts_the_same_bits(cls, n_classes):
    X, y = data(n_classes, seed=1)
    est = hist(cls, subsample=0.7).fit(X, y)
    core = CORES[cls].from_bytes(est._booster.to_bytes())
    assert core.to_bytes() == est._booster.to_bytes()
    methods = ["predict", "predict_proba", "decision_function"] if n_classes else ["predict"]
    for method in methods:
        np.testing.assert_array_equal(getattr(est, method)(X), getattr(core, method)(X))


def test_hist_models_are_close_to_the_exact_learners():
    X, y = data(0, rows=4000, seed=2)
    X_test, y_test = data(0, rows=2000, seed=3)
    errors = {}
    for learner in ("exact", "hist"):
        est = VantrelRegressor(learner=learner, n_estimators=60, random_state=0,
                               early_stopping=False).fit(X, y)
        errors[learner] = np.mean((est.predict(X_test) - y_test) ** 2)
    assert errors["hist"] < 1.1 * errors["exact"]
    assert errors["hist"] < 0.5 * np.var(y_test)


@pytest.mark.parametrize("cls,n_classes", KINDS, ids=KIND_IDS)
def test_constant_missing_huge_and_few_valued_columns(cls, n_classes):
    X, y = data(n_classes, rows=1200, seed=4)
    X[:, 2] = 5.0                      # constant
    X[:, 4] = np.nan                   # all missing: imputed to a constant
    X[:, 5] = np.where(X[:, 5] > 1, 1e300, np.where(X[:, 5] < -1, -1e300, X[:, 5]))
    X[:, 6] = np.sign(X[:, 6])         # three values
    est = hist(cls, split_mode="hybrid", max_bins=16, missing="median").fit(X, y)
    out = est.predict_proba(X) if n_classes else est.predict(X)
    assert np.isfinite(out).all()
    assert est.feature_importances_[2] == est.feature_importances_[4] == 0.0
    # (The package refuses infinite values; the learner's binning of them is tested in C++.)
    odd = np.array([[1e308] * 8, [np.nan] * 8, [-1e308] + [0.0] * 7])
    assert np.isfinite(est.predict_proba(odd) if n_classes else est.predict(odd)).all()


@pytest.mark.parametrize("max_bins", [8, 255])
def test_wide_bins_and_extreme_magnitudes_give_the_same_model_for_any_threads_and_blocks(
        max_bins):
    # Projected from the bins' codes, the rows near each threshold read their values: wide
    # bins leave many of them, magnitudes near overflow and underflow and a large offset press
    # on the bound's rounding.
    X, y = data(2, rows=2400, seed=5)
    X[:, 1] *= 1e300
    X[:, 2] *= 1e-300
    X[:, 5] += 1e9
    est = hist(VantrelClassifier, max_bins=max_bins, split_mode="sefr_only")
    model = est.fit(X, y)._booster.to_bytes()
    blocks = np.array_split(np.arange(len(y)), 5)
    order = np.concatenate([blocks[i] for i in (3, 0, 4, 2, 1)])
    assert clone(est).set_params(n_jobs=3).fit(X[order], y[order])._booster.to_bytes() == model
    core = vc.VantrelClassifierCore.from_bytes(model)
    np.testing.assert_array_equal(est.predict_proba(X), core.predict_proba(X))


def test_a_single_row_and_a_single_feature():
    X = np.arange(40, dtype=float).reshape(-1, 1)
    y = (X[:, 0] > 20).astype(int)
    est = VantrelClassifier(learner="hist", min_samples_leaf=1, random_state=0).fit(X, y)
    assert (est.predict(X) == y).all()
    one = [VantrelRegressor(learner=learner).fit([[1.0, 2.0]], [3.0]).predict([[1.0, 2.0]])
           for learner in ("hist", "exact")]
    assert one[0] == one[1] == pytest.approx(3.0)


@pytest.mark.parametrize("params,message", [
    (dict(learner="approx"), "learner must be one of"),
    (dict(learner="hist", max_bins=1), "max_bins must be an int from 2 to 255"),
    (dict(learner="hist", max_bins=256), "max_bins must be an int from 2 to 255"),
    (dict(learner="hist", max_bins=2.0), "max_bins must be an int"),
])
def test_bad_learner_parameters_are_refused(params, message):
    X, y = data(2, rows=100)
    with pytest.raises(ValueError, match=message):
        VantrelClassifier(**params).fit(X, y)


def test_the_engine_refuses_what_the_package_would_not_pass():
    from vantrel import _engine
    X, y = data(0, rows=50)
    params = VantrelRegressor().get_params()
    core = {k: params[k] for k in ("n_estimators", "learning_rate", "max_depth",
                                   "min_samples_leaf", "min_samples_split", "subsample",
                                   "split_mode", "reg_lambda")}
    core["random_state"] = 0
    for kwargs, message in [(dict(learner="approx"), "learner must be"),
                            (dict(learner="hist", max_bins=300), "max_bins must be in 2..255")]:
        with pytest.raises(ValueError, match=message):
            _engine.fit_regressor(X, y, None, None, None, 0, 0.0, core, None, **kwargs)


@pytest.mark.parametrize("learner", ["hist", "exact"])
def test_learner_and_max_bins_survive_save_and_load(tmp_path, learner):
    # A file of the exact learner leaves the learner out, as files did before "auto".
    X, y = data(2, rows=300)
    est = VantrelClassifier(learner=learner, max_bins=32, n_estimators=5, random_state=0)
    est.fit(X, y).save(tmp_path / "m.vantrel")
    loaded = vantrel.load(tmp_path / "m.vantrel")
    assert loaded.get_params()["learner"] == loaded.learner_ == learner
    assert loaded.get_params()["max_bins"] == 32
    np.testing.assert_array_equal(loaded.predict_proba(X), est.predict_proba(X))


@pytest.mark.parametrize("rows,learner", [(999, "exact"), (1000, "hist")])
def test_auto_takes_the_hist_learner_from_a_thousand_rows_and_records_it(tmp_path, rows,
                                                                        learner):
    # The rows given to fit count, before early stopping holds some out.
    X, y = data(2, rows=rows)
    est = VantrelClassifier(n_estimators=5, random_state=0).fit(X, y)
    assert est.get_params()["learner"] == "auto" and est.learner_ == learner
    explicit = VantrelClassifier(n_estimators=5, random_state=0, learner=learner).fit(X, y)
    assert est._booster.to_bytes() == explicit._booster.to_bytes()
    est.save(tmp_path / "m.vantrel")
    for again in (vantrel.load(tmp_path / "m.vantrel"), pickle.loads(pickle.dumps(est))):
        assert again.learner == "auto" and again.learner_ == learner
        np.testing.assert_array_equal(again.predict_proba(X), est.predict_proba(X))
    assert clone(est).learner == "auto" and not hasattr(clone(est), "learner_")
