"""Quality of the package's defaults against the peers' defaults, by 5-fold cross-validation.

    python bench/quality.py                                  # package and peer defaults
    python bench/quality.py --vantrel current,proposed+depth5 --out bench/results/quality/candidates
    python bench/quality.py --datasets iris,wine --jobs 4 --runs complete
    python bench/quality.py --vantrel defaults,defaults+hist --peers "" --repeats 10

Every library sees the same folds (StratifiedKFold for classes, KFold for regression, seed 0) of
every real data set of the data folder and of scikit-learn's bundled real sets, once as they are
("complete") and once with 15% of the feature values removed at random ("missing", seed 0). The
package `vantrel` runs with its defaults (or named candidate settings), LightGBM, XGBoost and
scikit-learn's HistGradientBoosting with theirs; every fit on one thread and seed 0, the fits spread
over worker processes. Text columns are given as pandas categories, which every library encodes
its own way (`--text native`, the default; XGBoost then needs `enable_categorical=True`), or
one-hot encoded for every library (`--text onehot`).

With --repeats R the cross-validation is repeated R times, repeat r with fold seed r and every
library's seed r, so that a difference can be told from the luck of one division into folds.

Writes results.json (every fold's metrics) and results.md (tables, win/tie/loss) to --out.
"""

import os

# One thread per fit: OpenMP and BLAS pools read these at import, here and in the workers.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse
import json
import sys
import time
from pathlib import Path

import numpy as np
from joblib import Parallel, delayed
from sklearn.metrics import accuracy_score, log_loss, mean_squared_error, r2_score
from sklearn.model_selection import KFold, StratifiedKFold

sys.path.insert(0, str(Path(__file__).resolve().parent))

import datasets  # noqa: E402
import machine  # noqa: E402
import quality_report  # noqa: E402

FOLDS = 5
FOLD_SEED = 0
MISSING_FRACTION = 0.15
MISSING_SEED = 0
RUNS = ("complete", "missing")

# Named settings of the package ("defaults": the package as installed), and changes to them: a
# candidate is a name with changes appended, such as "proposed+depth5+lr0.05".
BASES = {
    "defaults": {},
    "current": dict(n_estimators=100, max_depth=3, learning_rate=0.1, min_samples_leaf=10,
                    reg_lambda=0.0, early_stopping="auto", n_iter_no_change=10),
    "proposed": dict(n_estimators=1000, max_depth=3, learning_rate=0.1, min_samples_leaf=10,
                     reg_lambda=1.0, early_stopping=True, n_iter_no_change=30),
}
CHANGES = {
    **{f"depth{d}": dict(max_depth=d) for d in range(2, 8)},
    **{f"lr{r}": dict(learning_rate=r) for r in (0.03, 0.05, 0.2)},
    **{f"leaf{n}": dict(min_samples_leaf=n) for n in (1, 5, 20, 40)},
    **{f"lambda{v:g}": dict(reg_lambda=v) for v in (0.0, 1.0, 3.0, 10.0)},
    **{f"patience{n}": dict(n_iter_no_change=n) for n in (10, 20, 50)},
    **{f"trees{n}": dict(n_estimators=n) for n in (100, 300, 1000)},
    **{f"validation{v:g}": dict(validation_fraction=v) for v in (0.2, 0.3)},
    "stop": dict(early_stopping=True), "stop-auto": dict(early_stopping="auto"),
    **{mode: dict(split_mode=mode) for mode in ("hybrid", "axis_fallback", "sefr_only")},
    **{learner: dict(learner=learner) for learner in ("auto", "exact", "hist")},
    "as_is": dict(missing="as_is"), "mean": dict(missing="mean"), "median": dict(missing="median"),
    "indicator": dict(missing_indicator=True),
}


def candidate(name):
    """The keyword arguments of a candidate name; a KeyError names an unknown part."""
    base, *changes = name.split("+")
    settings = dict(BASES[base])
    for change in changes:
        settings.update(CHANGES[change])
    return settings

PEERS = ("lightgbm", "xgboost", "sklearn-hist")


def estimator(library, task, text, seed=0):
    """A fresh estimator of `library` ("vantrel:<candidate>" or a peer) with its defaults, one
    thread and the seed."""
    classify = task == "classification"
    if library.startswith("vantrel:"):
        import vantrel
        cls = vantrel.VantrelClassifier if classify else vantrel.VantrelRegressor
        return cls(**candidate(library.partition(":")[2]), n_jobs=1, random_state=seed)
    if library == "lightgbm":
        import lightgbm
        cls = lightgbm.LGBMClassifier if classify else lightgbm.LGBMRegressor
        return cls(n_jobs=1, random_state=seed, verbose=-1)
    if library == "xgboost":
        import xgboost
        cls = xgboost.XGBClassifier if classify else xgboost.XGBRegressor
        return cls(n_jobs=1, random_state=seed, enable_categorical=text == "native")
    from sklearn import ensemble
    cls = (ensemble.HistGradientBoostingClassifier if classify
           else ensemble.HistGradientBoostingRegressor)
    return cls(random_state=seed)


def remove_values(frame, fraction, seed):
    """A copy of the frame with `fraction` of its cells, drawn at random, made missing."""
    mask = np.random.default_rng(seed).random(frame.shape) < fraction
    return frame.mask(mask)


def folds(table, seed=FOLD_SEED):
    splitter = (StratifiedKFold if table.task == "classification" else KFold)(
        FOLDS, shuffle=True, random_state=seed)
    return list(splitter.split(np.zeros(len(table.y)), table.y))


def scores(task, y_true, predicted, n_classes):
    """Both metrics of a fold: log-loss and accuracy, or RMSE and R^2."""
    if task == "classification":
        return {"log_loss": log_loss(y_true, predicted, labels=np.arange(n_classes)),
                "accuracy": accuracy_score(y_true, predicted.argmax(axis=1))}
    return {"rmse": float(np.sqrt(mean_squared_error(y_true, predicted))),
            "r2": r2_score(y_true, predicted)}


def fit_fold(library, task, text, X, y, train, test, n_classes, seed):
    from threadpoolctl import threadpool_limits
    model = estimator(library, task, text, seed)
    with threadpool_limits(1):
        start = time.perf_counter()
        model.fit(X.iloc[train] if hasattr(X, "iloc") else X[train], y[train])
        fit_s = time.perf_counter() - start
        X_test = X.iloc[test] if hasattr(X, "iloc") else X[test]
        predicted = model.predict_proba(X_test) if task == "classification" else model.predict(X_test)
    if task == "classification":
        # Columns for every class, also one that a library never saw in training; rows summing
        # to 1 in float64 (XGBoost's probabilities are float32).
        full = np.zeros((len(test), n_classes))
        full[:, np.asarray(model.classes_, dtype=np.int64)] = predicted
        predicted = full / full.sum(axis=1, keepdims=True)
    return {**scores(task, y[test], predicted, n_classes), "fit_s": fit_s, "repeat": seed}


def inputs(table, run, text):
    """The feature matrix (or frame) every library gets in this run."""
    frame = table.X
    if run == "missing":
        frame = remove_values(frame, MISSING_FRACTION, MISSING_SEED)
    return datasets.one_hot(frame) if text == "onehot" else frame


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--vantrel", default="defaults",
                        help="comma-separated candidate settings of the package: one of "
                             f"{', '.join(BASES)}, each followed by changes among "
                             f"{', '.join('+' + c for c in CHANGES)}")
    parser.add_argument("--peers", default=",".join(PEERS),
                        help=f"comma-separated peers among {', '.join(PEERS)}; empty for none")
    parser.add_argument("--datasets", default="",
                        help="comma-separated data sets; default all of: "
                             + ", ".join(datasets.TABLES))
    parser.add_argument("--runs", default=",".join(RUNS), help="complete, missing or both")
    parser.add_argument("--text", choices=("native", "onehot"), default="native",
                        help="text columns as pandas categories, or one-hot encoded")
    parser.add_argument("--jobs", type=int, default=4, help="worker processes")
    parser.add_argument("--repeats", type=int, default=1,
                        help="repeats of the cross-validation, each with its own folds and seed")
    parser.add_argument("--data-dir", type=Path, default=None,
                        help="folder of the real data (default: $VANTREL_DATA, else the "
                             "repository's data/)")
    parser.add_argument("--out", type=Path,
                        default=Path(__file__).resolve().parent / "results" / "quality")
    return parser.parse_args(argv)


def _names(text, known, what):
    names = [n.strip() for n in text.split(",") if n.strip()]
    unknown = [n for n in names if n not in known]
    if unknown:
        raise SystemExit(f"unknown {what}: {', '.join(unknown)}; known: {', '.join(known)}")
    return names


def main(argv=None):
    args = parse_args(argv)
    candidates = [n.strip() for n in args.vantrel.split(",") if n.strip()]
    for name in candidates:
        try:
            candidate(name)
        except KeyError as exc:
            raise SystemExit(f"unknown part {exc} of the candidate {name}; see --help")
    libraries = ([f"vantrel:{c}" for c in candidates]
                 + _names(args.peers, PEERS, "peers"))
    runs = _names(args.runs, RUNS, "runs")
    names = _names(args.datasets, datasets.TABLES, "data sets") or list(datasets.TABLES)
    loaders, notes = datasets.table_loaders(names, datasets.datafiles.folder(args.data_dir))
    for note in notes:
        print("note:", note, file=sys.stderr)
    tables = [load() for _, load in loaders]
    # The largest sets first, so that the workers finish together.
    tables.sort(key=lambda t: -t.X.shape[0] * t.X.shape[1])
    jobs, keys = [], []
    for table in tables:
        n_classes = int(table.y.max()) + 1 if table.task == "classification" else 0
        for run in runs:
            X = inputs(table, run, args.text)
            for library in libraries:
                for repeat in range(args.repeats):
                    for k, (train, test) in enumerate(folds(table, FOLD_SEED + repeat)):
                        keys.append((run, table.name, library, repeat, k))
                        jobs.append(delayed(fit_fold)(library, table.task, args.text, X,
                                                      table.y, train, test, n_classes, repeat))
    print(f"{len(jobs)} fits on {args.jobs} processes", file=sys.stderr)
    start = time.perf_counter()
    outcomes = Parallel(n_jobs=args.jobs, verbose=5)(jobs)
    results = {run: {t.name: {} for t in sorted(tables, key=lambda t: names.index(t.name))}
               for run in runs}
    for (run, name, library, *_), outcome in zip(keys, outcomes):
        results[run][name].setdefault(library, []).append(outcome)
    described = machine.describe()
    described["load_average_end"] = machine.load_average()
    record = {
        "settings": {"folds": FOLDS, "fold_seed": FOLD_SEED, "repeats": args.repeats,
                     "missing_fraction": MISSING_FRACTION,
                     "missing_seed": MISSING_SEED, "text": args.text, "jobs": args.jobs,
                     "libraries": libraries,
                     "candidates": {c: candidate(c) for c in candidates},
                     "seconds": round(time.perf_counter() - start, 1)},
        "datasets": {t.name: {"task": t.task, "rows": int(t.X.shape[0]),
                              "columns": int(t.X.shape[1]),
                              "synthetic": t.name in datasets.SYNTHETIC_TABLES} for t in tables},
        "machine": described, "notes": notes, "results": results,
    }
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "results.json").write_text(json.dumps(record, indent=1))
    (args.out / "results.md").write_text(quality_report.render(record))
    print(f"done: {args.out / 'results.md'}", file=sys.stderr)


if __name__ == "__main__":
    main()
