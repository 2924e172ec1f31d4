"""The package's n_jobs: every thread count gives the same bits (models, validation losses, best
iterations, feature importances and every prediction method), equal to what _vantrel_core
trains and predicts on one thread; its values are checked and resolved at each call; fits on
several threads from several Python threads at once are the fits made one after the other.

The problems are the differential harness's random problems, in the forms the package accepts,
chosen to cover every task, split mode and the hard cases at sizes where the threaded paths
run. A call runs on no more threads than the CPUs the process may run on, so on a small machine
the larger counts run as many as it has; the C++ unit tests split the work every way on any
machine."""

import contextlib
import os
import threading

import joblib
import numpy as np
import pytest

import _vantrel_core as vc
from core_defaults import CORE_LEARNER
from tests.differential.problems import SPLIT_MODES, generate
from vantrel import VantrelClassifier, VantrelRegressor, _engine
from vantrel._base import CORE_PARAMETERS

THREADS = (1, 2, 3, 8)
# Rows where the work is split among threads, the most of them, and rows next to where the
# splitting starts.
LARGE, LARGEST, MEDIUM = (20_000, 50_000), (40_000, 50_000), (700, 20_000)
COVERED = ({"task:regression", "task:binary", "task:multiclass", "subsample", "nan", "inf",
            "early stopping", "weights:zeros", "package early stopping", "package nan",
            "package subsample"} | {f"mode:{mode}" for mode in SPLIT_MODES})
LARGEST_PROBLEMS, MEDIUM_PROBLEMS = 2, 3


class Case:
    """A generated problem as the package and the core take it: the classifier's labels
    encoded for the core as the package encodes them, and validation rows limited to classes
    seen in training (the core skips the others, the package refuses them)."""

    def __init__(self, problem):
        self.problem = problem
        self.classifier = problem.task == "classification"
        kw = problem.fit_kwargs
        self.X, self.y, self.weights = problem.X, problem.y, kw.get("sample_weight")
        # The package refuses infinite features: such problems go through its engine.
        self.infinite = bool(np.isinf(self.X).any())
        # The tags of the problem, and those that it passes through the package itself.
        passed = set() if self.infinite else {f"package {t}" for t in problem.tags}
        self.tags = problem.tags | passed
        self.stop = kw.get("early_stopping_rounds", 0)
        self.X_val = kw.get("X_val")
        self.y_val = kw.get("y_val_idx" if self.classifier else "y_val")
        if self.classifier and self.X_val is not None:
            keep = np.isin(self.y_val, self.y)
            self.X_val, self.y_val = self.X_val[keep], self.y_val[keep]
        self.core_y = np.unique(self.y, return_inverse=True)[1] if self.classifier else self.y
        self.core_y_val = (np.searchsorted(np.unique(self.y), self.y_val)
                           if self.classifier and self.X_val is not None else None)

    @staticmethod
    def of(problem):
        """The case, or None when the problem is one the package refuses or cannot mirror."""
        p, tags = problem.params, problem.tags
        w = problem.fit_kwargs.get("sample_weight")
        if (any(t.startswith("fault:") for t in tags) or problem.prefit is not None
                or not (p["n_estimators"] >= 1 and p["learning_rate"] > 0
                        and p["min_samples_leaf"] >= 1 and p["min_samples_split"] >= 2
                        and 0 < p["subsample"] <= 1)
                or (w is not None and not (np.all(w >= 0) and w.sum() > 0))
                or not np.isfinite(problem.y).all() or len(np.unique(problem.y)) < 2):
            return None
        case = Case(problem)
        return None if case.X_val is not None and len(case.y_val) == 0 else case

    def estimator(self, n_jobs):
        cls = VantrelClassifier if self.classifier else VantrelRegressor
        # Missing values as they are, so that the package's bits can be the core's.
        return cls(**self.problem.params, **CORE_LEARNER, early_stopping=self.stop > 0,
                   n_iter_no_change=max(self.stop, 1), n_jobs=n_jobs, missing="as_is")

    def fit_kwargs(self):
        kw = {"sample_weight": self.weights}
        if self.X_val is not None:
            kw["eval_set"] = (self.X_val, self.y_val)
        return kw

    def core(self):
        cls = vc.VantrelClassifierCore if self.classifier else vc.VantrelRegressorCore
        core = cls(**self.problem.params)
        kw = {}
        if self.X_val is not None:
            kw = {"X_val": self.X_val, "early_stopping_rounds": self.stop,
                  ("y_val_idx" if self.classifier else "y_val"): (
                      self.core_y_val if self.classifier else self.y_val)}
        core.fit(self.X, self.core_y, sample_weight=self.weights, **kw)
        return core

    def rows(self):
        fresh = self.problem.X_fresh
        if not self.infinite:
            fresh = np.where(np.isinf(fresh), np.nan, fresh)
        return (("training", self.X), ("fresh", fresh))

    def methods(self):
        if self.classifier:
            return ["predict", "predict_proba", "decision_function"]
        return ["predict"]


def select(window, wanted, limit=None):
    """Problems of `window` in seed order: those that add a tag of `wanted` not yet covered,
    until all are (or the first `limit` usable ones)."""
    cases, missing = [], set(wanted)
    for seed in range(400):
        case = Case.of(generate(seed, window))
        if case is None or (limit is None and not case.tags & missing):
            continue
        cases.append(case)
        missing -= case.tags
        if (limit is None and not missing) or (limit is not None and len(cases) == limit):
            return cases
    raise AssertionError(f"no problem of {window} rows has {sorted(missing)}")


# The groups name the test ids, so that a slow build (ThreadSanitizer's) can leave one out.
GROUPS = {"covering": select(LARGE, COVERED), "largest": select(LARGEST, (), LARGEST_PROBLEMS),
          "medium": select(MEDIUM, (), MEDIUM_PROBLEMS)}
CASES = [pytest.param(case, id=f"{group}: {case.problem.describe()}")
         for group, cases in GROUPS.items() for case in cases]


def relabel(case, method, values):
    return np.unique(case.y)[values] if case.classifier and method == "predict" else values


def package_run(case, n_jobs):
    """The package's fitted state and predictions at `n_jobs` (infinite cells, which it
    refuses, predicted as missing)."""
    est = case.estimator(n_jobs).fit(case.X, case.y, **case.fit_kwargs())
    fitted = (est._booster, est.best_iteration_, est.validation_loss_, est.feature_importances_)
    return (fitted, lambda method, rows: getattr(est, method)(rows),
            lambda method, rows: list(getattr(est, "staged_" + method)(rows)))


def engine_run(case, n_threads):
    """The same through the package's engine, which takes infinite values as the core does."""
    fit = _engine.fit_classifier if case.classifier else _engine.fit_regressor
    y_val = case.core_y_val if case.classifier else case.y_val
    model, history, best, gains = fit(case.X, case.core_y, case.weights, case.X_val, y_val,
                                      case.stop, 0.0, dict(case.problem.params), None,
                                      n_threads=n_threads)
    fitted = (model, best, np.asarray(history), np.asarray(gains))

    def predict(method, rows, k=None):
        return relabel(case, method, getattr(model, method)(rows, k, n_threads=n_threads))

    return (fitted, predict, lambda method, rows: [
        predict(method, rows, k) for k in range(1, model.n_iterations + 1)])


def outcome(case, n_threads):
    """Everything a fit at `n_threads` gives, as exact bytes: the model and fitted attributes,
    every prediction method on the training and the fresh rows, and the staged predictions."""
    run = engine_run if case.infinite else package_run
    (model, best, history, importances), predict, staged = run(case, n_threads)
    out = {"model": model.to_bytes(), "best_iteration": best,
           "validation_loss": history.tobytes(), "feature_importances": importances.tobytes()}
    for rows_name, rows in case.rows():
        for method in case.methods():
            out[f"{method} {rows_name}"] = predict(method, rows).tobytes()
    for method in case.methods():
        out["staged " + method] = b"".join(s.tobytes() for s in staged(method, case.X[:3000]))
    return out


# scikit-learn's finiteness check of X overflows on the extreme columns and says so.
@pytest.mark.filterwarnings("ignore:invalid value encountered in reduce:RuntimeWarning")
@pytest.mark.parametrize("case", CASES)
def test_every_thread_count_gives_the_bits_of_the_core(case):
    outcomes = {n_jobs: outcome(case, n_jobs) for n_jobs in THREADS}
    for n_jobs in THREADS[1:]:
        differing = [k for k in outcomes[1] if outcomes[n_jobs][k] != outcomes[1][k]]
        assert not differing, f"n_jobs={n_jobs} differs from n_jobs=1 in {differing}"
    core, first = case.core(), outcomes[1]
    assert core.to_bytes() == first["model"]
    assert core.best_iteration == first["best_iteration"]
    assert np.asarray(core.validation_loss, dtype=np.float64).tobytes() == first["validation_loss"]
    for rows_name, rows in case.rows():
        for method in case.methods():
            expected = relabel(case, method, getattr(core, method)(rows))
            assert expected.tobytes() == first[f"{method} {rows_name}"], (method, rows_name)


@pytest.mark.parametrize("cls,mode", [(VantrelClassifier, "hybrid_sampled"),
                                      (VantrelRegressor, "sefr_only")])
def test_the_hist_learner_gives_the_bits_of_one_thread(cls, mode):
    # Rows enough that histograms, projections and scans are split among threads, and missing
    # values passed to the trees.
    rng = np.random.default_rng(8)
    X = rng.normal(size=(40_000, 8))
    X[rng.random(X.shape) < 0.02] = np.nan
    signal = np.nan_to_num(X[:, 0] - X[:, 1] * X[:, 2])
    y = (signal > 0).astype(np.int64) if cls is VantrelClassifier else signal
    outcomes = []
    for n_jobs in THREADS:
        est = cls(learner="hist", split_mode=mode, missing="as_is", n_estimators=4, max_depth=4,
                  subsample=0.8, random_state=3, n_jobs=n_jobs).fit(X, y)
        outcomes.append((est._booster.to_bytes(), est.validation_loss_.tobytes(),
                         est.feature_importances_.tobytes()))
    assert all(o == outcomes[0] for o in outcomes[1:])


def test_the_cases_cover_tasks_modes_and_hard_inputs():
    covering = GROUPS["covering"]
    assert all(c.X.shape[0] >= LARGE[0] for c in covering)
    assert COVERED <= set().union(*(c.tags for c in covering))


@pytest.fixture(scope="module")
def regression():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(400, 4))
    return X, X[:, 0] + rng.normal(scale=0.1, size=400)


@pytest.mark.parametrize("value", [0, 1.5, "2", True, 2**31, -(2**31)])
def test_invalid_n_jobs_fails_at_fit_and_at_prediction(regression, value):
    X, y = regression
    with pytest.raises(ValueError, match="^n_jobs must be None or a non-zero int"):
        VantrelRegressor(n_estimators=3, n_jobs=value).fit(X, y)
    est = VantrelRegressor(n_estimators=3).fit(X, y).set_params(n_jobs=value)
    for call in (lambda: est.predict(X), lambda: next(est.staged_predict(X))):
        with pytest.raises(ValueError, match="^n_jobs must be"):
            call()


class Recorder:
    """An estimator's model that records the thread count of every call."""

    def __init__(self, model, seen):
        self._model, self._seen = model, seen

    def __getattr__(self, name):
        attribute = getattr(self._model, name)
        if not callable(attribute):
            return attribute

        def call(*args, n_threads=1, **kwargs):
            self._seen.append(n_threads)
            return attribute(*args, n_threads=n_threads, **kwargs)
        return call


def test_n_jobs_is_resolved_at_each_call_and_never_stored(regression, monkeypatch):
    X, y = regression
    seen = []
    engine_fit = VantrelRegressor._engine_fit
    monkeypatch.setattr(VantrelRegressor, "_engine_fit", staticmethod(
        lambda *args, n_threads, **learner: seen.append(n_threads)
        or engine_fit(*args, n_threads=n_threads, **learner)))
    est = VantrelRegressor(n_estimators=3, n_jobs=-1).fit(X, y)
    assert est.get_params()["n_jobs"] == -1
    est._booster = Recorder(est._booster, seen)
    est.predict(X)
    est.set_params(n_jobs=-2).predict(X)
    est.set_params(n_jobs=None).predict(X)
    with joblib.parallel_config(n_jobs=3):
        est.predict(X)
    list(est.set_params(n_jobs=2).staged_predict(X))
    cpus = joblib.cpu_count()
    assert seen == [cpus, cpus, max(cpus - 1, 1), 1, 3, 2]


def test_concurrent_fits_on_several_threads_each_are_the_serial_fits():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(30_000, 12))
    X[rng.random(X.shape) < 0.02] = np.nan
    jobs = [(VantrelClassifier(n_estimators=8, max_depth=4, subsample=0.7, random_state=1,
                               early_stopping=False, n_jobs=4),
             (np.nan_to_num(X[:, 0] + X[:, 1] * X[:, 2]) > 0).astype(np.int64)),
            (VantrelRegressor(n_estimators=8, max_depth=4, split_mode="hybrid", random_state=2,
                              n_jobs=4), np.nan_to_num(X[:, 3]) - 2 * np.nan_to_num(X[:, 4]))]

    def train(i):
        est, y = jobs[i]
        est.fit(X, y)
        return est._booster.to_bytes(), est.predict(X).tobytes(), est.validation_loss_.tobytes()

    serial = [train(i) for i in range(len(jobs))]
    results = [None] * len(jobs)

    def run(i):
        results[i] = train(i)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == serial


def fit_threads(X, y, n_threads):
    """The model bytes of a fit through the engine at `n_threads`, and the most threads beside
    those already running that the process had at the ends of its iterations, where the fit's
    workers wait for the next one."""
    params = {name: getattr(VantrelRegressor(), name) for name in CORE_PARAMETERS}
    params.update(n_estimators=3, random_state=0)
    base = len(os.listdir("/proc/self/task"))
    seen = []
    model = _engine.fit_regressor(X, y, None, None, None, 0, 0.0, params,
                                  lambda *_: seen.append(len(os.listdir("/proc/self/task"))),
                                  n_threads=n_threads)[0]
    return model.to_bytes(), max(seen) - base


@contextlib.contextmanager
def affinity(cpus):
    """The calling thread (and the threads it starts) held to `cpus`."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


@pytest.fixture(scope="module")
def wide():
    """Rows enough for every step of the learner to be shared among threads."""
    rng = np.random.default_rng(6)
    X = rng.normal(size=(20_000, 4))
    return X, X[:, 0] - X[:, 1] * X[:, 2]


@pytest.mark.parametrize("n_jobs", [2, 8, 4000, 2**31 - 1, -(2**31 - 1)])
def test_a_thread_count_is_a_request_bounded_by_the_cpus_and_the_work(regression, wide, n_jobs):
    X, y = regression
    one = VantrelRegressor(n_estimators=20, random_state=0, n_jobs=1).fit(X, y)
    many = VantrelRegressor(n_estimators=20, random_state=0, n_jobs=n_jobs).fit(X, y)
    assert many._booster.to_bytes() == one._booster.to_bytes()
    rows = np.tile(X, (250, 1))  # 100,000 rows: work for many threads
    for data in (X[:10], rows):
        assert many.predict(data).tobytes() == one.predict(data).tobytes()
    threads = int(joblib.effective_n_jobs(n_jobs))
    small, small_extra = fit_threads(X, y, threads)
    large, large_extra = fit_threads(*wide, threads)
    assert (small, large) == (fit_threads(X, y, 1)[0], fit_threads(*wide, 1)[0])
    assert small_extra == 0  # 400 rows stay on the calling thread
    usable = min(threads, len(os.sched_getaffinity(0)))
    assert large_extra <= usable - 1 and (large_extra > 0) == (usable > 1)


def test_threads_follow_the_cpus_the_process_may_run_on(wide):
    cpus = sorted(os.sched_getaffinity(0))
    expected = fit_threads(*wide, 1)[0]
    for allowed in ([cpus[:2]] if len(cpus) >= 2 else []) + [cpus[:1]]:
        with affinity(allowed):
            model, extra = fit_threads(*wide, 8)
        assert (model, extra) == (expected, len(allowed) - 1)
