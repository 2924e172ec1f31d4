"""The package's native engine: models bit-identical to _vantrel_core's, prediction from the
first iterations, split gains, the per-iteration callback, and training without the
interpreter lock (its Ctrl-C handling is tested with the core's, in test_interrupts.py). The
estimators keep missing values as they are (missing="as_is"), so that the engine sees the data
the core sees."""

import ast
import re
import sys
import threading

import numpy as np
import pytest
from sklearn.datasets import make_classification, make_regression

import _vantrel_core as vc
from core_defaults import CORE_DEFAULTS
from vantrel import VantrelClassifier, VantrelRegressor, _engine
from vantrel._base import CORE_PARAMETERS
from vantrel._progress import ending

CORES = {VantrelClassifier: vc.VantrelClassifierCore, VantrelRegressor: vc.VantrelRegressorCore}

PARAMS = [
    dict(n_estimators=12, random_state=3),
    dict(n_estimators=8, learning_rate=0.3, max_depth=5, min_samples_leaf=2, subsample=0.6,
         split_mode="hybrid", reg_lambda=1.5, random_state=2**32 - 1),
    dict(n_estimators=6, max_depth=2, min_samples_split=30, split_mode="sefr_only", random_state=9),
    dict(n_estimators=6, subsample=0.3, split_mode="axis_fallback", random_state=1),
]


def data(kind, n_classes=3, rows=400, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, 5))
    X[rng.random(X.shape) < 0.05] = np.nan
    if kind is VantrelRegressor:
        return X, np.nan_to_num(X[:, 0]) * 3 + rng.normal(size=rows)
    return X, (np.nan_to_num(X[:, 0] + X[:, 1]) * 2).astype(np.int64) % n_classes


KINDS = [(VantrelClassifier, 2), (VantrelClassifier, 4), (VantrelRegressor, 0)]
KIND_IDS = ["binary", "4 classes", "regressor"]


@pytest.mark.parametrize("core", [vc.VantrelClassifierCore, vc.VantrelRegressorCore])
def test_the_package_and_the_core_declare_the_same_hyper_parameters(core):
    """The core module's constructor lists the C++ table (names, order, defaults); the package
    hands the core its parameters by those names in that order, with the core's defaults
    except where core_defaults says otherwise and for random_state, which scikit-learn's
    conventions leave None."""
    signature = core.__init__.__doc__.splitlines()[0]
    table = re.findall(r"(\w+): [^,=]+= ([^,)]+)", signature)
    assert tuple(name for name, _ in table) == CORE_PARAMETERS
    package = VantrelClassifier() if core is vc.VantrelClassifierCore else VantrelRegressor()
    for name, default in table:
        if name != "random_state":
            ours = CORE_DEFAULTS.get(name, getattr(package, name))
            assert ours == ast.literal_eval(default), name


@pytest.mark.parametrize("params", PARAMS)
@pytest.mark.parametrize("cls,n_classes", KINDS, ids=KIND_IDS)
def test_models_are_bit_identical_to_the_core_module(cls, n_classes, params):
    X, y = data(cls, n_classes)
    w = np.random.default_rng(1).random(len(y))
    est = cls(**{**CORE_DEFAULTS, **params}, early_stopping=False, missing="as_is")
    est.fit(X, y, sample_weight=w)
    core = CORES[cls](**params)
    core.fit(X, y, sample_weight=w)
    assert est._booster.to_bytes() == core.to_bytes()
    core_methods = ["predict"] + (["predict_proba", "decision_function"] if n_classes else [])
    for method in core_methods:
        np.testing.assert_array_equal(getattr(est._booster, method)(X), getattr(core, method)(X))
    # The engine reads the module's bytes and writes them back unchanged.
    model = type(est._booster).from_bytes(core.to_bytes())
    assert model.to_bytes() == core.to_bytes()


@pytest.mark.parametrize("learner", ["exact", "hist"])
@pytest.mark.parametrize("params", PARAMS[:2])
@pytest.mark.parametrize("cls,n_classes", KINDS, ids=KIND_IDS)
def test_a_fit_without_weights_is_the_fit_with_weights_of_one(cls, n_classes, params, learner):
    # Without sample_weight no array of ones is made: every sum must still be the one that
    # weights of 1.0 give, with and without subsampling, in the engine and in the core.
    X, y = data(cls, n_classes)
    ones = np.ones(len(y))

    def model(weights):
        est = cls(**{**CORE_DEFAULTS, **params}, learner=learner, early_stopping=False,
                  missing="as_is", n_jobs=2)
        est.fit(X, y, sample_weight=weights)
        return est._booster.to_bytes(), est.feature_importances_.tobytes()

    assert model(None) == model(ones)
    if learner == "exact":
        cores = [CORES[cls](**params) for _ in range(2)]
        cores[0].fit(X, y)
        cores[1].fit(X, y, sample_weight=ones)
        assert cores[0].to_bytes() == cores[1].to_bytes() == model(None)[0]


@pytest.mark.parametrize("cls,n_classes", KINDS, ids=KIND_IDS)
def test_early_stopping_on_eval_set_matches_the_core_module(cls, n_classes):
    X, y = data(cls, n_classes, rows=600)
    est = cls(**{**CORE_DEFAULTS, "n_estimators": 200}, learning_rate=0.7, n_iter_no_change=4,
              random_state=5, missing="as_is")
    est.fit(X[:400], y[:400], eval_set=(X[400:], y[400:]))
    core = CORES[cls](n_estimators=200, learning_rate=0.7, random_state=5)
    val = "y_val_idx" if n_classes else "y_val"
    core.fit(X[:400], y[:400], X_val=X[400:], early_stopping_rounds=4, **{val: y[400:]})
    assert est._booster.to_bytes() == core.to_bytes()
    assert est.validation_loss_.tolist() == core.validation_loss
    assert est.best_iteration_ == core.best_iteration < est.n_iter_ < 200


STAGED = {VantrelClassifier: ["predict", "predict_proba", "decision_function"],
          VantrelRegressor: ["predict"]}


@pytest.mark.parametrize("cls,n_classes", KINDS, ids=KIND_IDS)
def test_staged_predictions_are_the_models_of_fewer_iterations(cls, n_classes):
    X, y = data(cls, n_classes)
    est = cls(n_estimators=9, early_stopping=False, random_state=4, missing="as_is").fit(X, y)
    for method in STAGED[cls]:
        stages = list(getattr(est, "staged_" + method)(X))
        assert len(stages) == 9
        np.testing.assert_array_equal(stages[-1], getattr(est, method)(X))
        # The first k iterations of a model are the model trained for k iterations.
        for k in (1, 4):
            shorter = cls(n_estimators=k, early_stopping=False, random_state=4,
                          missing="as_is").fit(X, y)
            np.testing.assert_array_equal(stages[k - 1], getattr(shorter, method)(X))
    assert est._booster.predict(X, n_iterations=10**12).tolist() == est._booster.predict(X).tolist()
    with pytest.raises(ValueError, match="n_iterations must be non-negative"):
        est._booster.predict(X, n_iterations=-1)
    # The engine's stages check X as a prediction does and end for good after the last.
    stages = getattr(est._booster, "staged_" + STAGED[cls][0])(X, n_threads=2)
    assert len(list(stages)) == 9 and list(stages) == []
    with pytest.raises(ValueError, match="X has incorrect number of features"):
        est._booster.staged_predict(X[:, 1:])


@pytest.mark.parametrize("cls,n_classes", KINDS, ids=KIND_IDS)
def test_feature_importances_follow_the_split_gains(cls, n_classes):
    X, y = data(cls, n_classes)
    if n_classes:  # the target depends on feature 0 alone
        y = np.digitize(np.nan_to_num(X[:, 0]), np.nanquantile(X[:, 0], [0.3, 0.5, 0.7][: n_classes - 1]))
    X[:, 4] = 1.0  # a constant column can never split
    est = cls(n_estimators=20, split_mode="axis_fallback", random_state=0, missing="as_is").fit(X, y)
    importances = est.feature_importances_
    assert importances.shape == (5,) and importances.min() >= 0
    assert importances.sum() == pytest.approx(1.0)
    assert importances[4] == 0 and importances[0] > 0.6
    for stump_free in (dict(max_depth=0), dict(n_estimators=0)):
        flat = cls(random_state=0, **stump_free, missing="as_is").fit(X, y)
        assert flat.feature_importances_.tolist() == [0.0] * 5


@pytest.mark.parametrize("learner", ["exact", "hist"])
@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("cls", [VantrelClassifier, VantrelRegressor])
def test_a_rare_noise_column_ranks_below_the_informative_features(cls, seed, learner):
    # A column of 0.2% ones that carries no signal gets large oblique coefficients in the nodes
    # that hold one of its ones; sharing the gain by coefficient size once ranked it first.
    if cls is VantrelClassifier:
        X, y = make_classification(n_samples=5000, n_features=6, n_informative=4, n_redundant=0,
                                   shuffle=False, random_state=seed)
        informative = [0, 1, 2, 3]
    else:
        X, y, coef = make_regression(n_samples=5000, n_features=6, n_informative=4, noise=5,
                                     coef=True, random_state=seed)
        informative = np.flatnonzero(coef)
    rare = (np.random.default_rng(seed).random(len(y)) < 0.002).astype(float)
    est = cls(n_estimators=100, max_depth=3, early_stopping=False, random_state=seed,
              learner=learner)
    importances = est.fit(np.column_stack([X, rare]), y).feature_importances_
    assert importances[-1] < importances[informative].min()


def test_callback_sees_each_iteration_and_can_stop_training():
    X, y = data(VantrelRegressor)
    seen = []

    def callback(iteration, loss):
        seen.append((iteration, loss))
        return iteration < 3

    params = dict(n_estimators=10, learning_rate=0.1, max_depth=3, min_samples_leaf=10,
                  min_samples_split=2, subsample=1.0, split_mode="hybrid_sampled",
                  reg_lambda=0.0, random_state=0)
    model, history, best, gains = _engine.fit_regressor(X[:300], y[:300], None, X[300:],
                                                        y[300:], 0, 0.0, params, callback)
    assert [i for i, _ in seen] == [1, 2, 3] and [l for _, l in seen] == history
    assert best == model.n_iterations == 3 and len(gains) == 5

    def failing(iteration, loss):
        raise ZeroDivisionError("from the callback")

    with pytest.raises(ZeroDivisionError, match="from the callback"):
        _engine.fit_regressor(X, y, None, None, None, 0, 0.0, params, failing)


def test_progress_lines_without_tqdm_and_a_bar_with_it(monkeypatch, capsys):
    X, y = data(VantrelRegressor)
    est = VantrelRegressor(n_estimators=5, verbose=1, random_state=0)
    est.fit(X, y, eval_set=(X, y))
    assert "5/5" in capsys.readouterr().err
    # The bar's last state says why training ended.
    stopped = VantrelRegressor(n_estimators=300, learning_rate=0.9, n_iter_no_change=3,
                               verbose=1, random_state=0).fit(X[:300], y[:300],
                                                             eval_set=(X[300:], y[300:]))
    ran, best = stopped.n_iter_, stopped.best_iteration_
    last = capsys.readouterr().err.rsplit("\r", 1)[-1]
    assert ran < 300 and f"{ran}/300" in last
    assert (f"early stopping at iteration {ran}: no improvement for 3 iterations; best iteration "
            f"{best} kept") in last
    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    est.fit(X, y, eval_set=(X, y))
    lines = capsys.readouterr().err.splitlines()
    assert lines[0].startswith("VantrelRegressor: iteration 1/5, validation loss ")
    assert lines[-2].startswith("VantrelRegressor: iteration 5/5, validation loss ")
    assert float(lines[-2].rsplit(" ", 1)[1]) == pytest.approx(est.validation_loss_[-1], rel=1e-5)
    assert lines[-1] == ("VantrelRegressor: n_estimators reached: 5 iterations; best iteration "
                         f"{est.best_iteration_} kept")


@pytest.mark.parametrize("history,best,rounds,time_limit,said", [
    ([3, 2, 2, 2], 2, 2, None, "early stopping at iteration 4: no improvement for 2 iterations; "
                               "best iteration 2 kept"),
    # A loss that never beats +inf stops at the patience, keeping every tree.
    ([np.nan] * 3, 3, 3, None, "early stopping at iteration 3: no improvement for 3 iterations; "
                               "best iteration 3 kept"),
    ([3, 2, 1], 3, 2, 5.0, "time limit of 5 s reached at iteration 3; best iteration 3 kept"),
    ([], 3, 0, 0.25, "time limit of 0.25 s reached at iteration 3"),
    ([3, 2, 1, 0, 0], 4, 2, None, "n_estimators reached: 5 iterations; best iteration 4 kept"),
    ([3, 2], 2, 0, None, "n_estimators reached: 2 iterations"),
])
def test_the_ending_says_why_training_ended(history, best, rounds, time_limit, said):
    # Of a fit of n_estimators=5 that returned this history and best iteration.
    assert ending(history, best, 5, rounds, time_limit) == said


def test_training_releases_the_interpreter_lock():
    """A Python thread keeps running between the iterations of a fit on another thread."""
    X, y = data(VantrelRegressor, rows=20_000)
    ticks = [0]
    done = threading.Event()

    def count():
        while not done.is_set():
            ticks[0] += 1

    at_iteration = []
    params = dict(n_estimators=6, learning_rate=0.1, max_depth=6, min_samples_leaf=10,
                  min_samples_split=2, subsample=1.0, split_mode="hybrid", reg_lambda=0.0,
                  random_state=0)
    counter = threading.Thread(target=count)
    counter.start()
    try:
        _engine.fit_regressor(X, y, None, None, None, 0, 0.0, params,
                              lambda it, loss: at_iteration.append(ticks[0]) or True)
    finally:
        done.set()
        counter.join()
    assert np.all(np.diff(at_iteration) > 0)


def test_two_threads_train_as_sequential_training_does():
    jobs = [(VantrelClassifier, *data(VantrelClassifier, 3, rows=3000, seed=1)),
            (VantrelRegressor, *data(VantrelRegressor, rows=3000, seed=2))]

    def train(job):
        cls, X, y = job
        est = cls(n_estimators=25, max_depth=4, random_state=7, missing="as_is").fit(X, y)
        return est._booster.to_bytes(), est.predict(X).tolist(), est.feature_importances_.tolist()

    sequential = [train(job) for job in jobs]
    results = [None, None]

    def run(i):
        results[i] = train(jobs[i])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == sequential
