"""Vantrel on a Dask cluster, with the HIGGS sample of data/ (28 features, 2 classes).

1. Starts a LocalCluster of worker processes.
2. Reads the training file on a worker as a Dask DataFrame of several partitions.
3. Runs a grid search with joblib's Dask backend: one cross-validation fit per task.
4. Refits the best parameters with vantrel.dask.fit, which gathers the training partitions onto
   one worker and trains there.
5. Predicts the held-out file, read the same way, on the workers with
   vantrel.dask.predict / predict_proba, and checks the result against in-process prediction.

    pip install ".[dask]" pandas && python examples/dask_search.py [--workers 2]
"""

import argparse
import sys
import time
from pathlib import Path

import dask.dataframe as dd
import joblib
import numpy as np
from distributed import Client, LocalCluster
from sklearn.model_selection import GridSearchCV

import vantrel
import vantrel.dask

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "data"))
import datafiles  # noqa: E402

FEATURES = [f"f{j}" for j in range(28)]
PARTITIONS = 8


def read(path):
    # A compressed file cannot be cut into blocks: read whole on a worker, then split, so that
    # even this sample is several partitions.
    return dd.read_csv(path, sep=" ", header=None, names=["label", *FEATURES],
                       blocksize=None).repartition(npartitions=PARTITIONS)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--data-dir", help="folder of the data files (default: $VANTREL_DATA, "
                                           "else the repository's data/)")
    args = parser.parse_args()
    data = datafiles.folder(args.data_dir)
    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        print(f"cluster: {len(client.scheduler_info()['workers'])} worker processes")
        train = read(datafiles.require("higgs_sample.train.txt", data))
        test = read(datafiles.require("higgs_sample.test.txt", data))
        print(f"training file: {train.npartitions} partitions; held-out file: "
              f"{test.npartitions} partitions")
        y_train = train["label"].map({0.0: "background", 1.0: "signal"},
                                     meta=("label", object))

        # The search needs its data in memory on the client; joblib sends it to the workers.
        X_local, y_local = train[FEATURES].compute(), y_train.compute()
        search = GridSearchCV(
            vantrel.VantrelClassifier(n_estimators=150, early_stopping=True, random_state=0),
            {"max_depth": [2, 4], "learning_rate": [0.1, 0.2]}, cv=3, n_jobs=-1)
        start = time.perf_counter()
        with joblib.parallel_backend("dask"):
            search.fit(X_local, y_local)
        print(f"grid search, 4 candidates x 3 folds on the cluster: "
              f"{time.perf_counter() - start:.1f} s; best {search.best_params_}, "
              f"cv accuracy {search.best_score_:.3f}")

        model = vantrel.dask.fit(search.best_estimator_, train[FEATURES], y_train)
        print(f"refit on one worker: {model.best_iteration_} trees kept of {model.n_iter_}")

        labels = vantrel.dask.predict(model, test[FEATURES])
        proba = vantrel.dask.predict_proba(model, test[FEATURES])
        print(f"held-out predictions: {labels.npartitions} partitions, meta {labels.dtype}; "
              f"probability columns {list(proba.columns)}")
        labels, proba, truth = dd.compute(labels, proba, test["label"])
        accuracy = np.mean(labels.to_numpy() == np.where(truth == 1.0, "signal", "background"))
        X_test = test[FEATURES].compute()
        same = (np.array_equal(labels.to_numpy(), model.predict(X_test))
                and np.array_equal(proba.to_numpy(), model.predict_proba(X_test)))
        print(f"held-out accuracy {accuracy:.3f}; identical to in-process prediction: {same}")


if __name__ == "__main__":
    main()
