"""How well feature_importances_ ranks what matters: on each data set with three pure-noise
columns appended (0.2% ones, 2% ones, standard normal), the rank correlation of the
importances with permutation importance on the held-out rows, and the ranks the importances
give the noise columns (1 = most important).

    python bench/importances.py [--datasets breast-cancer,california] [--max-depth 5]
                                [--learner exact]

Vantrel's package at its defaults except early stopping (off), random_state=0 and the learner
when given; the fit's seconds (one thread) are shown beside.
"""

import argparse
import time

import numpy as np
from scipy.stats import spearmanr
from sklearn.inspection import permutation_importance

import datasets
import vantrel

SETS = ["breast-cancer", "diabetes", "california", "higgs", "phoneme", "banknote", "wine-white"]


def with_noise(X, rng):
    n = len(X)
    noise = [rng.random(n) < 0.002, rng.random(n) < 0.02, rng.normal(size=n)]
    return np.column_stack([X] + [np.asarray(c, dtype=np.float64) for c in noise])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--datasets", default=",".join(SETS))
    parser.add_argument("--max-depth", type=int, default=None)
    parser.add_argument("--learner", choices=("auto", "exact", "hist"), default=None)
    args = parser.parse_args()
    loaders, notes = datasets.table_loaders(args.datasets.split(","), datasets.datafiles.folder())
    params = {"early_stopping": False, "random_state": 0, "n_jobs": 1}
    if args.learner is not None:
        params["learner"] = args.learner
    if args.max_depth is not None:
        params["max_depth"] = args.max_depth
    print("| data set | features | Spearman with permutation | ranks of the noise columns | fit s |")
    print("|---|---:|---:|---|---:|")
    for name, load in loaders:
        ds = datasets.holdout(load())
        rng = np.random.default_rng(1)
        X_train, X_test = with_noise(ds.X_train, rng), with_noise(ds.X_test, rng)
        cls = vantrel.VantrelClassifier if ds.task == "classification" else vantrel.VantrelRegressor
        start = time.perf_counter()
        est = cls(**params).fit(X_train, ds.y_train)
        fit_s = time.perf_counter() - start
        importances = est.feature_importances_
        permuted = permutation_importance(est, X_test, ds.y_test, n_repeats=5, random_state=0)
        rho = spearmanr(importances, permuted.importances_mean).statistic
        d = X_train.shape[1]
        ranks = [int((importances > importances[j]).sum()) + 1 for j in range(d - 3, d)]
        print(f"| {name} | {d} | {rho:.3f} | {', '.join(map(str, ranks))} | {fit_s:.2f} |")
    for note in notes:
        print(note)


if __name__ == "__main__":
    main()
