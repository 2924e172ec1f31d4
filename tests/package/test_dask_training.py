"""Data-parallel training on a LocalCluster of four worker processes: the model's bytes equal the
in-process fit's for any layout of the rows, through lost workers, with no rows on the client
and a traffic per request that does not grow with the rows."""

import os
import signal
import sys
import threading
import time

import numpy as np
import pytest

pytest.importorskip("dask.dataframe", reason="Dask is not installed (the test extra brings it)")
distributed = pytest.importorskip("distributed", reason="distributed is not installed")

import cloudpickle  # noqa: E402  (a dependency of distributed)
import dask  # noqa: E402
import dask.array as da  # noqa: E402
import dask.dataframe as dd  # noqa: E402
import pandas as pd  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402

import vantrel._sharded as sharded  # noqa: E402
import vantrel.dask as vd  # noqa: E402
from vantrel import VantrelClassifier, VantrelRegressor  # noqa: E402

cloudpickle.register_pickle_by_value(sys.modules[__name__])

BASE = dict(learner="hist", missing="as_is", early_stopping=False, n_estimators=4,
            max_depth=3, max_bins=32, random_state=5)
MODES = ["sefr_only", "axis_fallback", "hybrid_sampled", "hybrid"]
TIMEOUT = 60.0


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            yield client


def make_data(n, seed=11, d=5):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    score = X[:, 0] + X[:, 1] * X[:, 2]
    return X, score + rng.normal(scale=0.3, size=n), rng.random(n) + 0.2


def targets(task, score):
    if task == "regressor":
        return score
    if task == "binary":
        return (score > 0).astype(np.int64)
    return np.digitize(score, [-0.5, 0.5])


def estimator(task, **params):
    cls = VantrelRegressor if task == "regressor" else VantrelClassifier
    return cls(**{**BASE, **params})


def as_array(chunks):
    return lambda v: da.from_array(v, chunks=chunks if v.ndim == 1 else (chunks, -1))


def repartitioned(v):
    frame = pd.DataFrame(v) if v.ndim == 2 else pd.Series(v)
    return dd.from_pandas(frame, npartitions=3).repartition(npartitions=7)


def random_37(v):
    sizes = np.random.default_rng(3).multinomial(len(v) - 37, np.ones(37) / 37) + 1
    sizes[6] += sizes[5]
    sizes[5] = 0  # an empty block among them
    sizes = tuple(int(s) for s in sizes)
    return da.from_array(v, chunks=sizes if v.ndim == 1 else (sizes, -1))


# name -> how the arrays (X, targets, weights) become collections.
LAYOUTS = {
    "two-even": as_array(300),
    "uneven-with-empty": as_array((100, 0, 170, 330)),
    "37-blocks": random_37,
    "repartitioned": repartitioned,
}
# (task, variant): each task with missing values, weights and row subsampling, each layout and
# each split mode in turn.
CASES = [(layout, task, variant, MODES[i % 4])
         for i, (layout, (task, variant)) in enumerate(
             (layout, tv) for layout in LAYOUTS
             for tv in [("regressor", "missing"), ("binary", "weights"),
                        ("3-classes", "subsample")])]
CASES += [("37-blocks", task, variant, mode)
          for task, variant, mode in [("regressor", "subsample", "hybrid"),
                                      ("binary", "missing", "hybrid_sampled"),
                                      ("3-classes", "weights", "axis_fallback")]]
# Mostly zeros (of both signs): the shards' histograms, projections and importances' sums come
# from the lists of entries, as in process.
CASES += [("uneven-with-empty", "binary", "sparse", "hybrid_sampled")]


def variant_data(variant):
    X, score, w = make_data(600)
    if variant == "missing":
        X[np.random.default_rng(1).random(X.shape) < 0.05] = np.nan
    if variant == "sparse":
        zero = np.random.default_rng(2).random(X.shape) < 0.85
        X[zero] = np.where(np.arange(zero.sum()) % 3, 0.0, -0.0)
    params = {"subsample": 0.7} if variant == "subsample" else {}
    return X, score, (w if variant == "weights" else None), params


@pytest.mark.parametrize("layout,task,variant,mode", CASES,
                         ids=["-".join(c) for c in CASES])
def test_every_layout_gives_the_in_process_bytes(client, layout, task, variant, mode):
    X, score, w, params = variant_data(variant)
    y = targets(task, score)
    est = estimator(task, split_mode=mode, **params)
    local = est.fit(X, y, sample_weight=w)
    make = LAYOUTS[layout]
    fitted, shards = sharded.fit_data_parallel(
        est, make(X), make(y), None if w is None else make(w), None, client, TIMEOUT)
    assert fitted._booster.to_bytes() == local._booster.to_bytes()
    np.testing.assert_array_equal(fitted.feature_importances_, local.feature_importances_)
    assert len(shards) >= 2  # the rows really were spread out
    if task != "regressor":
        np.testing.assert_array_equal(fitted.classes_, local.classes_)


def test_importances_from_a_sample_of_large_nodes_equal_in_process(client):
    # Nodes of more than 8,192 rows take the importances' moved sums from the rows a hash of
    # their global index picks: the same rows in every layout and for any thread count.
    X, score, _ = make_data(70000, seed=4)
    y = targets("binary", score)
    est = estimator("binary", n_estimators=3, max_depth=2, split_mode="sefr_only")
    local = est.fit(X, y)
    importances = local.feature_importances_
    threaded = estimator("binary", n_estimators=3, max_depth=2, split_mode="sefr_only",
                         n_jobs=3).fit(X, y)
    np.testing.assert_array_equal(threaded.feature_importances_, importances)
    make = as_array((20000, 0, 31000, 19000))
    fitted, shards = sharded.fit_data_parallel(est, make(X), make(y), None, None, client,
                                               TIMEOUT)
    assert fitted._booster.to_bytes() == local._booster.to_bytes()
    np.testing.assert_array_equal(fitted.feature_importances_, importances)
    # The sample really is drawn: the rows in another order give the same trees, whose
    # importances are estimated from other rows, close to these.
    order = np.random.default_rng(0).permutation(len(y))
    shuffled = estimator("binary", n_estimators=3, max_depth=2, split_mode="sefr_only")
    shuffled.fit(X[order], y[order])
    assert shuffled._booster.to_bytes() == local._booster.to_bytes()
    assert not np.array_equal(shuffled.feature_importances_, importances)
    np.testing.assert_allclose(shuffled.feature_importances_, importances, atol=0.05)


def test_validation_and_early_stopping_match_in_process(client):
    X, score, w = make_data(900)
    X_val, score_val, _ = make_data(300, seed=12)
    y, y_val = targets("3-classes", score), targets("3-classes", score_val)
    est = estimator("3-classes", early_stopping=True, n_estimators=40, n_iter_no_change=2,
                    learning_rate=0.8)
    local = est.fit(X, y, eval_set=(X_val, y_val))
    fitted = vd.fit(est, da.from_array(X, chunks=(200, -1)), da.from_array(y, chunks=200),
                    eval_set=(da.from_array(X_val, chunks=(70, -1)),
                              da.from_array(y_val, chunks=70)), client=client)
    assert fitted._booster.to_bytes() == local._booster.to_bytes()
    np.testing.assert_array_equal(fitted.validation_loss_, local.validation_loss_)
    assert fitted.best_iteration_ == local.best_iteration_ < 40


def _refuse_on_client(block):
    distributed.get_worker()  # ValueError outside a worker: the block is never made here
    return block


def test_the_rows_never_reach_the_client(client):
    X, score, _ = make_data(800)
    est = estimator("regressor")
    local = est.fit(X, score)
    Xd = da.from_array(X, chunks=(200, -1)).map_blocks(_refuse_on_client, dtype=float)
    yd = da.from_array(score, chunks=200).map_blocks(_refuse_on_client, dtype=float)
    with pytest.raises(ValueError):
        Xd.compute(scheduler="sync")
    assert vd.fit(est, Xd, yd, client=client)._booster.to_bytes() == local._booster.to_bytes()


# The request that gathers the projections of the nodes of at most EXACT_ROWS rows.
GATHER_OP, EXACT_ROWS = 14, 256


def bytes_per_request(client, n):
    X, score, _ = make_data(n)
    _, shards = sharded.fit_data_parallel(
        estimator("regressor", max_bins=16), da.from_array(X, chunks=(n // 4, -1)),
        da.from_array(score, chunks=n // 4), None, None, client, TIMEOUT)
    # Per shard: the blocks may land on another number of workers.
    counts = {op: count * len(shards) for op, count in shards.requests.items()}
    return {op: (shards.sent[op] + shards.received[op]) / counts[op]
            for op in counts if op != 2}  # all but the bin sample


def test_bytes_per_request_do_not_grow_with_the_rows(client):
    # Every node above EXACT_ROWS: the same messages, the trees' own sizes aside.
    small, large = (bytes_per_request(client, n) for n in (50000, 200000))
    assert small.keys() == large.keys()
    for op in small:
        assert large[op] <= small[op] * 1.05 + 200, op
    # Small nodes send their projections, 16 bytes a row: at most the 4 nodes of a level below
    # the root (depth 3) of EXACT_ROWS rows each, spread over the shards.
    assert bytes_per_request(client, 600)[GATHER_OP] <= 4 * EXACT_ROWS * 16 + 200


def test_two_concurrent_fits_each_give_their_in_process_bytes(client):
    X, score, w = make_data(700)
    jobs = [(estimator("regressor", split_mode="hybrid"), score, w),
            (estimator("binary", subsample=0.6), targets("binary", score), None)]
    results = [None, None]

    def run(i, est, y, weights):
        results[i] = vd.fit(est, da.from_array(X, chunks=(150, -1)), da.from_array(y, chunks=150),
                            None if weights is None else da.from_array(weights, chunks=150),
                            client=client)

    threads = [threading.Thread(target=run, args=(i, *job)) for i, job in enumerate(jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    for (est, y, weights), fitted in zip(jobs, results):
        assert fitted is not None
        assert (fitted._booster.to_bytes()
                == est.fit(X, y, sample_weight=weights)._booster.to_bytes())


def _kill_one_worker(client):
    pids = client.run(os.getpid)
    address = sorted(pids)[0]
    os.kill(pids[address], signal.SIGKILL)


# When the worker dies: (request kind, its number among those requests, before or after it is
# sent, whether the scheduler knows where the recomputed blocks are when the shard is rebuilt).
# Splits (11) bring the children's histograms, projections (9) start each level's search,
# statistics (7) start each tree.
KILLS = {
    "during-a-histogram-round": (11, 3, "after", True),
    "between-levels": (9, 2, "before", True),
    "between-trees": (7, 2, "before", True),
    "between-trees-holder-unknown": (7, 2, "before", False),
}


_rebuild = sharded.Shards._rebuild


def _rebuild_without_holders(self, shard, replay):
    """A rebuild at a moment when who_has does not list the recomputed blocks yet."""
    who_has = self._client.who_has
    self._client.who_has = lambda futures: {}
    try:
        _rebuild(self, shard, replay)
    finally:
        self._client.who_has = who_has


@pytest.mark.parametrize("when", list(KILLS))
def test_a_worker_killed_mid_fit_is_replaced_and_the_bytes_are_the_same(client, monkeypatch,
                                                                       when):
    X, score, _ = make_data(900)
    y = targets("binary", score)
    est = estimator("binary", n_estimators=3)
    local = est.fit(X, y)
    op, nth, moment, holder_known = KILLS[when]
    if not holder_known:
        monkeypatch.setattr(sharded.Shards, "_rebuild", _rebuild_without_holders)
    seen = {"n": 0}
    broadcast = sharded.Shards.broadcast

    def dying_broadcast(self, request):
        if request[0] == op:
            seen["n"] += 1
            if seen["n"] == nth and moment == "before":
                _kill_one_worker(client)
        if request[0] == op and seen["n"] == nth and moment == "after":
            self._log.append(request)
            pending = [self._send(i, request) for i in range(len(self))]
            _kill_one_worker(client)
            replies = [self._answer(i, f, request, True) for i, f in enumerate(pending)]
            self._count(request, replies)
            return replies
        return broadcast(self, request)

    monkeypatch.setattr(sharded.Shards, "broadcast", dying_broadcast)
    fitted, shards = sharded.fit_data_parallel(
        est, da.from_array(X, chunks=(150, -1)), da.from_array(y, chunks=150), None, None,
        client, TIMEOUT)
    assert shards.rebuilt >= 1
    assert fitted._booster.to_bytes() == local._booster.to_bytes()
    client.wait_for_workers(4, timeout=TIMEOUT)


def test_no_worker_left_fails_clearly_within_the_timeout(monkeypatch):
    X, score, _ = make_data(400)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as cluster:
        with distributed.Client(cluster) as own:
            broadcast = sharded.Shards.broadcast

            def last_broadcast(self, request):
                if request[0] == 7:  # the first tree's statistics
                    cluster.scale(0)
                    while own.scheduler_info(n_workers=-1)["workers"]:
                        time.sleep(0.05)
                return broadcast(self, request)

            monkeypatch.setattr(sharded.Shards, "broadcast", last_broadcast)
            start = time.monotonic()
            with pytest.raises(RuntimeError, match="no Dask worker is left"):
                sharded.fit_data_parallel(
                    estimator("regressor"), da.from_array(X, chunks=(200, -1)),
                    da.from_array(score, chunks=200), None, None, own, 5.0)
            assert time.monotonic() - start < 60


def test_n_jobs_on_a_worker_follows_its_threads():
    with distributed.LocalCluster(n_workers=1, threads_per_worker=3, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as cluster:
        with distributed.Client(cluster) as own:
            got = [own.submit(sharded.worker_threads, n_jobs, pure=False).result()
                   for n_jobs in (None, 2, -1, -2, -10)]
    assert got == [1, 2, 3, 2, 1]


def package_data(n=600, seed=4):
    """A table with missing values, a categorical column of five levels and a missing one
    (target encoded), and one of two levels (one-hot)."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    X[rng.random(X.shape) < 0.05] = np.nan
    city = rng.choice(["north", "south", "east", "west", "centre"], n).astype(object)
    city[rng.random(n) < 0.03] = None
    flag = rng.choice(["yes", "no"], n)
    score = (np.nan_to_num(X[:, 0]) + (city == "north") - 0.5 * (flag == "yes")
             + rng.normal(scale=0.3, size=n))
    frame = pd.DataFrame(X, columns=[f"x{j}" for j in range(4)])
    return frame.assign(city=pd.Categorical(city), flag=flag), score, rng.random(n) + 0.2


def uneven(v, sizes=(100, 0, 170, 330)):
    """A pandas table or series as a Dask collection of uneven partitions, one empty."""
    ends = np.cumsum(sizes)
    parts = [dask.delayed(v.iloc[e - s:e]) for s, e in zip(sizes, ends)]
    return dd.from_delayed(parts, meta=v.iloc[:0])


# The package's defaults (the mean fill, categorical encodings, early stopping on a held-out
# part) with the hist learner, and the other inputs the in-process fit learns from all rows.
PACKAGE = dict(learner="hist", n_estimators=30, max_depth=3, max_bins=32, n_iter_no_change=2,
               learning_rate=0.7, random_state=5)
def with_one_row_class(score):
    """A fourth class of one row, which the unstratified held-out part takes: the in-process
    fit moves it back to training, so that the model has every class."""
    y = targets("3-classes", score)
    _, held = train_test_split(np.arange(len(y)), test_size=0.1,
                               random_state=PACKAGE["random_state"])
    y[held[0]] = 3
    return y


# name -> (targets from the score, parameters, weighted rows, validation data given)
INPUT_CASES = {
    "regressor-defaults": (lambda s: s, {}, False, False),
    "binary-median-balanced-weights": (
        lambda s: targets("binary", s), {"missing": "median", "class_weight": "balanced"},
        True, False),
    "3-classes-indicators-class-weights": (
        lambda s: targets("3-classes", s),
        {"missing_indicator": True, "class_weight": {0: 2.0, 2: 0.5}}, False, False),
    "4-classes-one-row-class": (with_one_row_class, {}, False, False),
    "regressor-median-eval-set": (lambda s: s, {"missing": "median"}, True, True),
}


@pytest.mark.parametrize("case", list(INPUT_CASES))
def test_the_package_inputs_give_the_in_process_bytes(client, case):
    make_targets, params, weighted, validation = INPUT_CASES[case]
    frame, score, w = package_data()
    y = pd.Series(make_targets(score))
    w = pd.Series(w) if weighted else None
    eval_set = (frame.iloc[:150], y.iloc[:150]) if validation else None
    est = (VantrelRegressor if y.dtype == np.float64 else VantrelClassifier)(
        **{**PACKAGE, **params})
    local = est.fit(frame, y, sample_weight=w, eval_set=eval_set)
    fitted, shards = sharded.fit_data_parallel(
        est, uneven(frame), uneven(y), None if w is None else uneven(w),
        None if eval_set is None else tuple(uneven(v, (50, 0, 100)) for v in eval_set),
        client, TIMEOUT)
    assert len(shards) >= 2
    assert fitted._booster.to_bytes() == local._booster.to_bytes()
    np.testing.assert_array_equal(fitted.validation_loss_, local.validation_loss_)
    assert fitted.best_iteration_ == local.best_iteration_
    assert fitted._features.to_json() == local._features.to_json()


@pytest.mark.parametrize("rows,learner", [(999, "exact"), (1000, "hist")])
def test_fit_of_the_default_learner_takes_what_in_process_fit_takes(client, monkeypatch, rows,
                                                                    learner):
    # learner="auto": from 1,000 rows the fit is data-parallel, below it gathered; either way
    # the in-process model.
    X, score, _ = make_data(rows)
    y = targets("binary", score)
    est = VantrelClassifier(n_estimators=10, max_depth=3, random_state=1)
    local = est.fit(X, y)
    parallel = []
    fit_data_parallel = sharded.fit_data_parallel
    monkeypatch.setattr(sharded, "fit_data_parallel",
                        lambda *args: parallel.append(1) or fit_data_parallel(*args))
    fitted = vd.fit(est, da.from_array(X, chunks=(300, -1)), da.from_array(y, chunks=300),
                    client=client, timeout=TIMEOUT)
    assert bool(parallel) == (learner == "hist")
    assert fitted.learner == "auto" and fitted.learner_ == local.learner_ == learner
    assert fitted._booster.to_bytes() == local._booster.to_bytes()


def test_targets_too_spread_for_float64_are_refused_as_in_process(client):
    X, score, _ = make_data(200)
    y = np.where(score > 0, 1e300, -1e300)
    est = estimator("regressor")
    with pytest.raises(ValueError, match="rescale them") as in_process:
        est.fit(X, y)
    with pytest.raises(ValueError, match="rescale them") as distributed_fit:
        vd.fit(est, da.from_array(X, chunks=(70, -1)), da.from_array(y, chunks=70),
               client=client)
    assert str(distributed_fit.value) == str(in_process.value)


def test_an_interrupted_fit_leaves_nothing_on_the_cluster(client, monkeypatch):
    X, score, _ = make_data(600)
    Xd, yd = da.from_array(X, chunks=(150, -1)), da.from_array(score, chunks=150)

    def tasks():
        return client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks))

    before = tasks()
    broadcast = sharded.Shards.broadcast

    def interrupted(self, request):
        if request[0] == 11:  # the first split
            raise KeyboardInterrupt
        return broadcast(self, request)

    monkeypatch.setattr(sharded.Shards, "broadcast", interrupted)
    with pytest.raises(KeyboardInterrupt):
        vd.fit(estimator("regressor"), Xd, yd, client=client)
    deadline = time.monotonic() + TIMEOUT
    while tasks() > before and time.monotonic() < deadline:
        time.sleep(0.1)
    assert tasks() <= before
    monkeypatch.setattr(sharded.Shards, "broadcast", broadcast)
    est = estimator("regressor")
    assert (vd.fit(est, Xd, yd, client=client)._booster.to_bytes()
            == est.fit(X, score)._booster.to_bytes())
