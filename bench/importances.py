"""How well feature_importances_ ranks what matters: on each data set with three pure-noise
columns appended (0.2% ones, 2% ones, standard normal), the rank correlation of the
importances with permutation importance on the held-out rows, and the ranks the importances
give the noise columns (1 = most important).

    python bench/importances.py [--datasets breast-cancer,california] [--max-depth 5]
                                [--learner exact] [--seeds 0,1,2] [--synthetic-rows 300000]
                                [--trees 200] [--threads 4] [--save run.json]
                                [--against other.json]

Vantrel's package at its defaults except early stopping (off), random_state (each of --seeds),
and the learner, the depth and the number of trees when given; the fit's seconds are shown beside. With several seeds the table
gives the mean and standard deviation over them. --synthetic-rows adds the benchmark's
synthetic classification and regression sets of that many training rows. --save writes every
fit's importances; --against compares them with those of an earlier run (another build, the
same models): the rank correlation between the two and the largest difference.
"""

import argparse
import json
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


def spread(values, digits):
    values = np.asarray(values, dtype=float)
    if len(values) == 1:
        return f"{values[0]:.{digits}f}"
    return f"{values.mean():.{digits}f} ± {values.std(ddof=1):.{digits}f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--datasets", default=",".join(SETS))
    parser.add_argument("--max-depth", type=int, default=None)
    parser.add_argument("--learner", choices=("auto", "exact", "hist"), default=None)
    parser.add_argument("--trees", type=int, default=None)
    parser.add_argument("--seeds", default="0")
    parser.add_argument("--synthetic-rows", type=int, default=None)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--save", default=None)
    parser.add_argument("--against", default=None)
    args = parser.parse_args()
    names = [name for name in args.datasets.split(",") if name]
    loaders, notes = datasets.table_loaders(names, datasets.datafiles.folder())
    loaders = [(name, lambda load=load: datasets.holdout(load())) for name, load in loaders]
    if args.synthetic_rows:
        for task, short in (("classification", "clf"), ("regression", "reg")):
            loaders.append((f"synth-{short}", lambda task=task: datasets.synthetic(
                task, str(args.synthetic_rows), args.synthetic_rows)))
    seeds = [int(s) for s in args.seeds.split(",")]
    params = {"early_stopping": False, "n_jobs": args.threads}
    if args.learner is not None:
        params["learner"] = args.learner
    if args.max_depth is not None:
        params["max_depth"] = args.max_depth
    if args.trees is not None:
        params["n_estimators"] = args.trees
    earlier = json.load(open(args.against)) if args.against else {}
    saved = {}
    header = "| data set | features | Spearman with permutation | ranks of the noise columns | fit s |"
    against = " Spearman with the earlier run | largest difference |" if earlier else ""
    print(header + against)
    print("|---|---:|---:|---|---:|" + ("---:|---:|" if earlier else ""))
    for name, load in loaders:
        ds = load()
        rng = np.random.default_rng(1)
        X_train, X_test = with_noise(ds.X_train, rng), with_noise(ds.X_test, rng)
        cls = vantrel.VantrelClassifier if ds.task == "classification" else vantrel.VantrelRegressor
        rhos, ranks, fit_s, agree, largest = [], [], [], [], []
        for seed in seeds:
            start = time.perf_counter()
            est = cls(random_state=seed, **params).fit(X_train, ds.y_train)
            fit_s.append(time.perf_counter() - start)
            importances = est.feature_importances_
            permuted = permutation_importance(est, X_test, ds.y_test, n_repeats=5,
                                              random_state=0, n_jobs=1)
            rhos.append(spearmanr(importances, permuted.importances_mean).statistic)
            d = X_train.shape[1]
            ranks.append([int((importances > importances[j]).sum()) + 1
                          for j in range(d - 3, d)])
            saved[f"{name}/{seed}"] = importances.tolist()
            if earlier:
                other = np.asarray(earlier[f"{name}/{seed}"])
                agree.append(spearmanr(importances, other).statistic)
                largest.append(np.abs(importances - other).max())
        noise = ", ".join(map(str, ranks[0])) + (" (first seed)" if len(seeds) > 1 else "")
        line = (f"| {name} | {X_train.shape[1]} | {spread(rhos, 3)} | {noise} | "
                f"{np.median(fit_s):.2f} |")
        if earlier:
            line += f" {spread(agree, 3)} | {max(largest):.4f} |"
        print(line, flush=True)
    for note in notes:
        print(note)
    if args.save:
        with open(args.save, "w") as out:
            json.dump(saved, out)


if __name__ == "__main__":
    main()
