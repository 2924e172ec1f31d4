"""Vantrel on a Dask cluster: batch prediction over Dask collections, training on a collection
that fits in one worker's memory, and model selection through joblib's Dask backend.

Everything runs on Dask's own machinery (its graphs, scheduler and workers); this module only
builds the tasks. It imports Dask when one of its functions is called, so ``import vantrel.dask``
works without Dask installed; install it with ``pip install "vantrel[dask]"``.

Batch prediction
    `predict` and `predict_proba` take a fitted estimator and a ``dask.array.Array`` or
    ``dask.dataframe.DataFrame`` and return a lazy collection of the same kind. The model goes to
    the workers as its bytes (the core's model bytes and the class labels, never a pickle of the
    estimator), once per worker, and is rebuilt there by the engine, which checks those bytes as
    it checks any model file; the fill values and category encodings learnt at fit travel
    beside them as the JSON data of the model file. The columns (their number, and a DataFrame's names and order)
    are checked on the client, with the estimator's own errors, before anything runs. Each
    block or partition is predicted on a worker, bit for bit as the estimator predicts in
    process.

Training
    `fit` trains an estimator with ``learner="hist"`` data-parallel: each worker keeps the
    blocks it holds in a shard (a Dask actor), and only histograms, sums, extremes and split
    decisions travel; the model is the in-process one, byte for byte, for any layout of the
    rows, and a lost worker is replaced without changing it (docs/distributed.md); so does
    the default ``learner="auto"`` on 1,000 rows or more, where ``estimator.fit`` would take
    the hist learner. With the exact learner `fit` collects the collections onto one worker
    and fits there, after estimating the memory that takes and refusing, with advice, when
    that exceeds what the smallest worker may use.

Hyper-parameter search and cross-validation
    The estimators pickle through their model bytes, so scikit-learn's model selection runs on a
    cluster through joblib's Dask backend, one fit per task::

        import joblib
        from dask.distributed import Client
        from sklearn.model_selection import GridSearchCV
        from vantrel import VantrelClassifier

        client = Client(scheduler_address)   # or Client(LocalCluster(...))
        search = GridSearchCV(VantrelClassifier(random_state=0),
                              {"max_depth": [2, 3, 4], "learning_rate": [0.05, 0.1]}, cv=5)
        with joblib.parallel_backend("dask"):
            search.fit(X, y)                 # X, y in memory; they are sent to the workers

    The results (``best_params_``, ``cv_results_``, ``cross_validate`` scores) are the same as
    those of the search run in process with the same estimator and ``random_state``.
"""

from __future__ import annotations

from typing import Any

import json

import numpy as np
from sklearn.utils.validation import check_is_fitted, validate_data

from ._base import ESTIMATORS
from ._classifier import VantrelClassifier
from ._features import features_from_json
from ._parameters import resolved_learner
from ._regressor import VantrelRegressor
from ._sharded_inputs import is_dask_frame

__all__ = ["predict", "predict_proba", "fit"]

# The float64 copy of X that fit makes, and the two n-by-d arrays the split search fills at the
# root node (the SEFR projections' inputs and the axis search's columns).
_FIT_COPIES_OF_X = 3


def _dask() -> Any:
    try:
        import dask
        import dask.array
    except ImportError as error:
        raise ImportError('vantrel.dask needs Dask: pip install "vantrel[dask]"') from error
    return dask



class _ShippedModel:
    """A fitted model as the workers receive it: the core's model bytes, the JSON text of its
    features' transformation and the class labels.

    It travels, and is spilled to disk, as that data alone; each worker rebuilds the engine's
    model and the transformation on first use and keeps them for the following blocks.
    """

    __slots__ = ("kind", "data", "features", "classes", "_model", "_features")

    def __init__(self, kind: str, data: bytes, features: str, classes: np.ndarray | None) -> None:
        self.kind = kind
        self.data = data
        self.features = features
        self.classes = classes
        self._model: Any = None
        self._features: Any = None

    def __reduce__(self) -> tuple[Any, ...]:
        return (_ShippedModel, (self.kind, self.data, self.features, self.classes))

    def __dask_tokenize__(self) -> tuple[Any, ...]:
        return (self.kind, self.data, self.features, self.classes)

    def model(self) -> Any:
        if self._model is None:
            engine_class: Any = ESTIMATORS[self.kind].engine_model
            self._model = engine_class.from_bytes(self.data)
        return self._model

    def transform(self, block: Any) -> Any:
        """The engine's features of a block, as the estimator makes them in process; a block
        or partition may be empty."""
        if self._features is None:
            self._features = features_from_json(json.loads(self.features))
        return self._features.transform(block, ensure_min_samples=0)


def _predict_block(block: Any, shipped: _ShippedModel) -> Any:
    out = shipped.model().predict(shipped.transform(block))
    return out if shipped.classes is None else shipped.classes[out]


def _proba_block(block: Any, shipped: _ShippedModel) -> Any:
    return shipped.model().predict_proba(shipped.transform(block))


def _series(values: np.ndarray, index: Any, classes: np.ndarray | None) -> Any:
    import pandas as pd

    return pd.Series(values, index=index)


def _frame(values: np.ndarray, index: Any, classes: np.ndarray | None) -> Any:
    import pandas as pd

    return pd.DataFrame(values, index=index, columns=classes)


# method -> (prediction of one block, its form for a DataFrame partition)
_METHODS = {"predict": (_predict_block, _series), "predict_proba": (_proba_block, _frame)}


def _predict_partition(part: Any, shipped: _ShippedModel, method: str) -> Any:
    block_fn, wrap = _METHODS[method]
    return wrap(block_fn(part, shipped), part.index, shipped.classes)


def _check_estimator(estimator: Any, name: str) -> None:
    if not isinstance(estimator, (VantrelClassifier, VantrelRegressor)):
        raise TypeError(f"{name} must be a VantrelClassifier or VantrelRegressor; got "
                        f"{type(estimator).__name__}")


def _map(model: Any, X: Any, method: str) -> Any:
    dask = _dask()
    _check_estimator(model, "model")
    check_is_fitted(model)
    classes = model.classes_ if isinstance(model, VantrelClassifier) else None
    shipped = _ShippedModel(model.kind, model._booster.to_bytes(),
                            json.dumps(model._features.to_json()), classes)
    # One graph key holds the model, so each worker receives it once, not with every task.
    on_workers = dask.delayed(shipped, pure=True)
    # The prediction of zero rows: the dtype and trailing shape of every block's.
    empty: np.ndarray
    if classes is None:
        empty = np.empty(0, dtype=np.float64)
    elif method == "predict_proba":
        empty = np.empty((0, len(classes)), dtype=np.float64)
    else:
        empty = np.empty(0, dtype=classes.dtype)
    block_fn, wrap = _METHODS[method]
    if is_dask_frame(X):
        # The estimator's own checks (number, names and order of the columns) on the empty
        # frame that describes every partition, before anything runs.
        validate_data(model, X._meta, reset=False, skip_check_array=True)
        meta = wrap(empty, X._meta.index, classes)
        return X.map_partitions(_predict_partition, on_workers, method, meta=meta)
    if isinstance(X, dask.array.Array):
        if X.ndim != 2 or np.isnan(X.shape[1]):
            raise ValueError("X must be a 2-dimensional dask array with a known number of "
                             f"columns; got shape {X.shape}")
        validate_data(model, X, reset=False, skip_check_array=True)
        X = X.rechunk({1: -1})  # whole rows in every block
        chunks = (X.chunks[0], *((n,) for n in empty.shape[1:]))
        return X.map_blocks(block_fn, on_workers, chunks=chunks,
                            drop_axis=[] if empty.ndim == 2 else [1], dtype=empty.dtype,
                            meta=empty)
    raise TypeError("X must be a dask.array.Array or dask.dataframe.DataFrame; for data in "
                    f"memory call the estimator's own method (got {type(X).__name__})")


_X_DOC = """\
    X : dask.array.Array of shape (n_samples, n_features) or dask.dataframe.DataFrame
        Features, with the columns (and, for a DataFrame, the column names) of the training
        data. An array chunked along its columns is rechunked to whole rows first."""


def predict(model: VantrelClassifier | VantrelRegressor, X: Any) -> Any:
    return _map(model, X, "predict")


predict.__doc__ = f"""Predict a Dask collection on its workers.

    Parameters
    ----------
    model : VantrelClassifier or VantrelRegressor
        A fitted estimator; it stays on the client, and the workers receive its model bytes.
{_X_DOC}

    Returns
    -------
    y : dask.array.Array of shape (n_samples,) or dask.dataframe.Series
        Lazy predictions, one block per row block of `X` (an array), or a Series with the
        index of `X` (a DataFrame): the class labels, of the dtype of `classes_`, for the
        classifier, float64 values for the regressor. Computed, they equal
        ``model.predict(X.compute())`` bit for bit.
    """


def predict_proba(model: VantrelClassifier, X: Any) -> Any:
    if not isinstance(model, VantrelClassifier):
        raise TypeError(f"predict_proba needs a VantrelClassifier; got {type(model).__name__}")
    return _map(model, X, "predict_proba")


predict_proba.__doc__ = f"""Predict the class probabilities of a Dask collection on its workers.

    Parameters
    ----------
    model : VantrelClassifier
        A fitted classifier; it stays on the client, and the workers receive its model bytes.
{_X_DOC}

    Returns
    -------
    proba : dask.array.Array of shape (n_samples, n_classes) or dask.dataframe.DataFrame
        Lazy float64 probabilities in the order of `classes_`, chunked along the rows only
        (an array), or a DataFrame with the index of `X` and one column per class, named by
        the class labels. Computed, they equal ``model.predict_proba(X.compute())`` bit for
        bit.
    """


def _fit_collected(estimator: Any, X: Any, y: Any, sample_weight: Any, eval_set: Any) -> Any:
    # Runs on a worker, where Dask has already gathered the collections into memory. There
    # joblib resolves every n_jobs to 1: the thread count is the worker's rule's, and the
    # fitted estimator keeps the caller's n_jobs.
    from ._sharded import worker_threads

    n_jobs = estimator.n_jobs
    estimator.set_params(n_jobs=worker_threads(n_jobs))
    estimator.fit(X, y, sample_weight=sample_weight, eval_set=eval_set)
    return estimator.set_params(n_jobs=n_jobs)


def _itemsize(dtype: Any) -> int:
    # pandas' extension types (nullable ints, strings) may have none; count a pointer then.
    return int(getattr(dtype, "itemsize", 8))


def _rows_and_row_bytes(collection: Any) -> tuple[int, int, int]:
    """(rows, columns, bytes per row) of an array, DataFrame or Series, lazy or in memory;
    rows are counted (one pass over the data) when the collection does not know them."""
    dask = _dask()
    if is_dask_frame(collection):
        row_bytes = int(sum(_itemsize(t) for t in collection._meta.dtypes))
        return int(len(collection)), collection.shape[1], row_bytes
    if is_dask_frame(collection, "Series"):
        return int(len(collection)), 1, _itemsize(collection._meta.dtype)
    if isinstance(collection, dask.array.Array):
        if any(np.isnan(collection.shape)):
            collection = collection.compute_chunk_sizes()
        shape, dtype = collection.shape, collection.dtype
    else:
        in_memory = np.asarray(collection)
        shape, dtype = in_memory.shape, in_memory.dtype
    columns = int(np.prod(shape[1:], dtype=np.int64))
    return int(shape[0]), columns, columns * dtype.itemsize


def _training_bytes(X: Any, y: Any, sample_weight: Any) -> tuple[int, int, int]:
    """(rows, features, estimated peak bytes of collecting the data and fitting on it)."""
    n, d, row_bytes = _rows_and_row_bytes(X)
    collected = n * row_bytes
    for extra in (y, sample_weight):
        if extra is not None:
            collected += _rows_and_row_bytes(extra)[0] * 8
    # Gathering holds the pieces and their concatenation at once; fit then adds its copies.
    return n, d, 2 * collected + _FIT_COPIES_OF_X * n * d * 8


def _worker_memory(client: Any) -> int:
    """Bytes the smallest worker may use before Dask pauses it; 0 when there is no limit."""
    dask = _dask()
    workers = client.scheduler_info()["workers"].values()
    if not workers:
        raise RuntimeError("the Dask cluster has no workers to fit on")
    limits = [w.get("memory_limit") or 0 for w in workers]
    if not all(limits):
        return 0
    fraction = dask.config.get("distributed.worker.memory.pause", 1.0) or 1.0
    return int(min(limits) * fraction)


def fit(estimator: Any, X: Any, y: Any, sample_weight: Any = None, eval_set: Any = None, *,
        client: Any = None, timeout: float | None = None) -> Any:
    """Train an estimator on a cluster, on data held in Dask collections.

    With ``learner="hist"``, or ``learner="auto"`` (the default) on at least 1,000 rows (counted
    first when the collection does not know them), the fit is data-parallel: each worker keeps
    the blocks it holds, binned, in a shard (a Dask actor) with their scores and statistics,
    and the boosting loop runs in this process, which receives per tree node only histograms, sums, extremes and the
    split found, never rows. The model is the one ``estimator.fit`` gives on the computed data,
    byte for byte, for any number of workers, partitioning and thread count. A worker lost
    during the fit is replaced: its blocks are computed again from their graph and its shard
    rebuilt, to the same model. The package's preprocessing is learnt over all the blocks as
    ``estimator.fit`` learns it: fill values, categorical encodings, class weights and the
    rows held out for early stopping.

    With the exact learner (``"auto"`` on fewer rows takes it too), the collections are
    computed and gathered onto one worker, which fits the estimator in memory, exactly as
    ``estimator.fit`` would on the computed data; that suits data that fits in one worker's
    memory. Before anything runs, the memory this takes is estimated from the shapes and
    dtypes (the collected data twice while it is gathered, and fit's float64 copies of X:
    about ``2 * data + 24 * rows * features`` bytes) and compared with the memory limit of
    the smallest worker, up to the fraction at which Dask pauses a worker.

    Either way the fit on a worker runs on the threads `n_jobs` asks for there: -1 is the
    worker's threads.

    Parameters
    ----------
    estimator : VantrelClassifier or VantrelRegressor
        The estimator to train; it is not modified (the fitted copy is returned).
    X : dask.array.Array, dask.dataframe.DataFrame or array-like
        Training features.
    y : dask.array.Array, dask.dataframe.Series or array-like
        Targets, with the rows of `X`.
    sample_weight : dask.array.Array, dask.dataframe.Series, array-like or None, default=None
        Row weights, with the rows of `X`.
    eval_set : tuple (X_val, y_val) or list of one such tuple, default=None
        Validation data, as for the estimator's `fit`, in collections of the same kinds.
    client : distributed.Client, default=None
        The cluster's client; None uses the current one (``distributed.get_client()``).
    timeout : float, default=None
        Seconds any one remote call, and the return of a lost worker's blocks, may take
        (None: 300). With no worker left the fit fails within it.

    Returns
    -------
    estimator : VantrelClassifier or VantrelRegressor
        A fitted copy of `estimator`, on the client.

    Raises
    ------
    MemoryError
        With the exact learner, when the estimate exceeds what the smallest worker may use;
        nothing is gathered or trained then.
    """
    dask = _dask()
    _check_estimator(estimator, "estimator")
    if client is None:
        from distributed import get_client

        client = get_client()
    learner = estimator.learner
    if learner == "auto":
        # What estimator.fit would take on these rows (counted when the collection does not
        # know them).
        learner = resolved_learner(learner, _rows_and_row_bytes(X)[0])
    if learner == "hist":
        from ._sharded import DEFAULT_TIMEOUT, fit_data_parallel

        wait = DEFAULT_TIMEOUT if timeout is None else float(timeout)
        return fit_data_parallel(estimator, X, y, sample_weight, eval_set, client, wait)[0]
    n, d, needed = _training_bytes(X, y, sample_weight)
    available = _worker_memory(client)
    if available and needed > available:
        raise MemoryError(
            f"fitting on {n:,} rows and {d:,} features needs about {needed / 2**30:.2f} GiB on "
            f"one worker, more than the {available / 2**30:.2f} GiB the smallest worker may "
            "use. Fit on a sample of the rows (for example X.sample(frac=...) for a DataFrame "
            "or X[::k] for an array), select fewer features, start workers with a larger "
            "memory limit (LocalCluster(memory_limit=...) or dask worker --memory-limit), or "
            'train data-parallel with learner="hist".')
    task = dask.delayed(_fit_collected, pure=False)(estimator, X, y, sample_weight, eval_set)
    return client.compute(task).result()
