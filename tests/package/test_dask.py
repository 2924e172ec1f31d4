"""vantrel.dask on a real cluster: two worker processes of a LocalCluster, one thread each."""

import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

pytest.importorskip("dask.dataframe", reason="Dask is not installed (the test extra brings it)")
distributed = pytest.importorskip("distributed", reason="distributed is not installed")

import cloudpickle  # noqa: E402  (a dependency of distributed)
import dask.array as da  # noqa: E402
import dask.dataframe as dd  # noqa: E402
import joblib  # noqa: E402
import pandas as pd  # noqa: E402
from sklearn.model_selection import GridSearchCV, KFold, cross_validate  # noqa: E402

import vantrel.dask as vd  # noqa: E402
from vantrel import VantrelClassifier, VantrelRegressor  # noqa: E402

# The workers import this module's helpers by value: it is not importable there.
cloudpickle.register_pickle_by_value(sys.modules[__name__])

COLUMNS = [f"x{j}" for j in range(6)]
PARAMS = dict(n_estimators=25, max_depth=3, random_state=3)


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            yield client


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    X = rng.normal(size=(1200, len(COLUMNS)))
    X[rng.random(X.shape) < 0.03] = np.nan  # missing values travel and route as in process
    score = np.nan_to_num(X[:, 0] + X[:, 1] * X[:, 2])
    labels = np.array(["low", "mid", "high"])[np.digitize(score, [-0.5, 0.5])]
    value = np.nan_to_num(X[:, 0] - 2 * X[:, 3]) + rng.normal(scale=0.1, size=len(X))
    return X, labels, value


@pytest.fixture(scope="module")
def models(data):
    """Each model fitted on an array and on a DataFrame with column names."""
    X, labels, value = data
    frame = pd.DataFrame(X, columns=COLUMNS)
    return {
        ("classifier", "array"): VantrelClassifier(**PARAMS).fit(X, labels),
        ("classifier", "frame"): VantrelClassifier(**PARAMS).fit(frame, labels),
        ("regressor", "array"): VantrelRegressor(**PARAMS).fit(X, value),
        ("regressor", "frame"): VantrelRegressor(**PARAMS).fit(frame, value),
    }


# (name, dask array from the rows) covering row blocks of unequal and zero size, and blocks
# that split the columns (rechunked to whole rows).
ARRAY_CHUNKS = [
    ("rows", lambda X: da.from_array(X, chunks=(250, -1))),
    ("uneven-and-empty", lambda X: da.from_array(X, chunks=((700, 0, 500), (6,)))),
    ("columns-split", lambda X: da.from_array(X, chunks=(400, 4))),
]


@pytest.mark.parametrize("kind", ["classifier", "regressor"])
@pytest.mark.parametrize("name,make", ARRAY_CHUNKS, ids=[c[0] for c in ARRAY_CHUNKS])
def test_array_predictions_equal_the_in_process_model(client, data, models, kind, name, make):
    X = data[0]
    model = models[kind, "array"]
    dX = make(X)
    methods = [(vd.predict, model.predict)]
    if kind == "classifier":
        methods.append((vd.predict_proba, model.predict_proba))
    for distributed_method, in_process in methods:
        lazy = distributed_method(model, dX)
        expected = in_process(X)
        # The declared meta and chunks describe the computed result.
        assert lazy.dtype == expected.dtype and lazy.shape == expected.shape
        assert lazy.chunks[0] == dX.chunks[0]
        assert lazy.numblocks[1:] == (1,) * (expected.ndim - 1)
        got = lazy.compute()
        assert got.dtype == expected.dtype
        np.testing.assert_array_equal(got, expected, strict=True)


@pytest.mark.parametrize("kind", ["classifier", "regressor"])
def test_dataframe_predictions_equal_the_in_process_model(client, data, models, kind):
    X = data[0]
    model = models[kind, "frame"]
    frame = pd.DataFrame(X, columns=COLUMNS, index=np.arange(len(X)) * 3 + 1)
    ddf = dd.from_pandas(frame, npartitions=4)
    lazy = vd.predict(model, ddf)
    assert isinstance(lazy, dd.Series)
    got = lazy.compute()
    assert got.dtype == lazy._meta.dtype
    pd.testing.assert_index_equal(got.index, frame.index)
    np.testing.assert_array_equal(got.to_numpy(), model.predict(frame))
    if kind == "classifier":
        lazy = vd.predict_proba(model, ddf)
        assert list(lazy.columns) == list(model.classes_)
        assert (lazy._meta.dtypes == np.float64).all()
        got = lazy.compute()
        pd.testing.assert_index_equal(got.index, frame.index)
        np.testing.assert_array_equal(got.to_numpy(), model.predict_proba(frame), strict=True)


def test_the_estimator_itself_never_travels(client, data, models, monkeypatch):
    # Only the model bytes go to the workers: pickling the estimator would fail here.
    model = models["classifier", "array"]

    def refuse(self, protocol):
        raise AssertionError("the estimator was pickled")

    monkeypatch.setattr(VantrelClassifier, "__reduce_ex__", refuse)
    X = data[0]
    got = vd.predict(model, da.from_array(X, chunks=300)).compute()
    np.testing.assert_array_equal(got, model.predict(X))


def test_categorical_columns_and_fill_values_reach_the_workers(client, data):
    X, labels, value = data
    rng = np.random.default_rng(8)
    frame = pd.DataFrame(X, columns=COLUMNS).assign(
        colour=pd.Categorical(rng.choice(["red", "blue", None], len(X))),
        city=[f"c{i}" for i in rng.integers(0, 40, len(X))])
    later = frame.assign(city=frame["city"].where(rng.random(len(X)) < 0.9, "unseen"))
    for model in (VantrelClassifier(**PARAMS).fit(frame, labels),
                  VantrelRegressor(**PARAMS, missing="mean").fit(frame, value)):
        ddf = dd.from_pandas(later, npartitions=3)
        np.testing.assert_array_equal(vd.predict(model, ddf).compute().to_numpy(),
                                      model.predict(later))
        if isinstance(model, VantrelClassifier):
            np.testing.assert_array_equal(vd.predict_proba(model, ddf).compute().to_numpy(),
                                          model.predict_proba(later), strict=True)


def test_bad_inputs_fail_on_the_client_with_the_estimators_errors(data, models):
    X = data[0]
    frame = pd.DataFrame(X, columns=COLUMNS)
    classifier = models["classifier", "array"]
    cases = [
        (vd.predict, models["classifier", "frame"],
         dd.from_pandas(frame[COLUMNS[::-1]], npartitions=2), ValueError, "feature names"),
        (vd.predict, classifier, da.from_array(X[:, :4]), ValueError, "features"),
        (vd.predict, classifier, da.from_array(X[:, 0]), ValueError, "2-dimensional"),
        (vd.predict, classifier, X, TypeError, "dask.array.Array or dask.dataframe"),
        (vd.predict_proba, models["regressor", "array"], da.from_array(X), TypeError,
         "VantrelClassifier"),
        (vd.predict, VantrelClassifier(), da.from_array(X), Exception, "not fitted"),
    ]
    for function, model, collection, error, message in cases:
        with pytest.raises(error, match=message):
            function(model, collection)


def test_grid_search_and_cross_validation_on_the_cluster_match_in_process(client, data):
    X, labels, _ = data
    grid = {"max_depth": [1, 3], "learning_rate": [0.05, 0.3]}
    cv = KFold(3, shuffle=True, random_state=0)

    def search():
        return GridSearchCV(VantrelClassifier(n_estimators=20, random_state=0), grid, cv=cv,
                            n_jobs=-1).fit(X, labels)

    local = search()
    local_scores = cross_validate(VantrelClassifier(**PARAMS), X, labels, cv=cv)
    with joblib.parallel_backend("dask"), distributed.get_task_stream(client) as tasks:
        on_cluster = search()
        cluster_scores = cross_validate(VantrelClassifier(**PARAMS), X, labels, cv=cv,
                                        n_jobs=-1)
    assert tasks.data  # the fits ran as tasks on the cluster, not in this process
    assert on_cluster.best_params_ == local.best_params_
    np.testing.assert_array_equal(on_cluster.cv_results_["mean_test_score"],
                                  local.cv_results_["mean_test_score"])
    np.testing.assert_array_equal(cluster_scores["test_score"], local_scores["test_score"])
    assert (on_cluster.best_estimator_._booster.to_bytes()
            == local.best_estimator_._booster.to_bytes())


def test_fit_collects_onto_one_worker_and_gives_the_in_process_model(client, data):
    X, labels, value = data
    weights = np.linspace(0.5, 2.0, len(X))
    frame = pd.DataFrame(X, columns=COLUMNS)
    exact = {**PARAMS, "learner": "exact"}
    cases = [
        (VantrelClassifier(**exact), da.from_array(X, chunks=(300, 3)),
         da.from_array(labels, chunks=300), None, X),
        (VantrelRegressor(**exact), dd.from_pandas(frame, npartitions=3),
         dd.from_pandas(pd.Series(value), npartitions=3),
         dd.from_pandas(pd.Series(weights), npartitions=3), frame),
        # Rows unknown until counted: a filtered array.
        (VantrelRegressor(**exact), da.from_array(X, chunks=400)[da.from_array(value) > -9],
         value, weights, X),
    ]
    for estimator, dX, dy, dw, X_local in cases:
        y_local = labels if isinstance(estimator, VantrelClassifier) else value
        w_local = None if dw is None else weights
        fitted = vd.fit(estimator, dX, dy, dw, client=client)
        expected = VantrelRegressor if isinstance(estimator, VantrelRegressor) else \
            VantrelClassifier
        expected = expected(**exact).fit(X_local, y_local, sample_weight=w_local)
        assert fitted is not estimator and not hasattr(estimator, "n_features_in_")
        assert fitted._booster.to_bytes() == expected._booster.to_bytes()
        assert list(getattr(fitted, "feature_names_in_", [])) == \
            list(getattr(expected, "feature_names_in_", []))


def _never(block):
    raise AssertionError("the data was computed")


def test_fit_refuses_data_larger_than_a_worker_before_computing(client):
    rows = 2 * 10**9  # 1.6 TB of float64, never computed: only its shape is read
    X = da.zeros((rows, 100), chunks=(10**7, 100)).map_blocks(_never, dtype=float)
    y = da.zeros(rows, chunks=10**7).map_blocks(_never, dtype=float)
    with pytest.raises(MemoryError, match=r"2,000,000,000 rows and 100 features.*sample"):
        vd.fit(VantrelRegressor(learner="exact"), X, y, client=client)


def _die_once(block, marker, block_id=None):
    # The first run of the third row block kills its own worker process.
    if block_id[0] == 2 and not os.path.exists(marker):
        open(marker, "w").close()
        os._exit(1)
    return block


def test_a_worker_killed_during_prediction_is_replaced_and_the_result_is_complete(
        client, data, models, tmp_path):
    X = data[0]
    model = models["classifier", "array"]
    marker = str(tmp_path / "killed")
    before = set(client.scheduler_info()["workers"])
    dX = da.from_array(X, chunks=(150, -1)).map_blocks(_die_once, marker, dtype=X.dtype)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the nanny's report of the dead worker
        labels, proba = da.compute(vd.predict(model, dX), vd.predict_proba(model, dX))
    assert os.path.exists(marker)
    np.testing.assert_array_equal(labels, model.predict(X), strict=True)
    np.testing.assert_array_equal(proba, model.predict_proba(X), strict=True)
    client.wait_for_workers(2, timeout=60)
    assert set(client.scheduler_info()["workers"]) != before  # one worker really was lost


def test_importing_the_package_imports_no_dask():
    code = ("import sys, vantrel, vantrel.dask; "
            "print(sorted(m for m in sys.modules if m.split('.')[0] in ('dask', 'distributed')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True)
    assert out.stdout.strip() == "[]"
