"""The benchmarks' data sets: the real data of the data folder, scikit-learn's bundled sets and
synthetic data.

A real data set is read whole as a `Table`: features as a DataFrame of float64 columns (missing
values as NaN) and text columns as pandas categories, targets as float64 values (regression) or
int64 class indices 0..K-1 (classification). `holdout` turns a table into the held-out split of
bench/run.py, text columns one-hot encoded; bench/quality.py cross-validates whole tables.
"""

import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "data"))
import datafiles  # noqa: E402

TEST_FRACTION = 0.2
SPLIT_SEED = 0
SYNTHETIC_FEATURES = 20
SYNTHETIC_SIZES = {"10k": 10_000, "100k": 100_000, "1m": 1_000_000}
QUICK_SYNTHETIC_SIZES = {"2k": 2_000, "10k": 10_000}
QUICK_MAX_TRAIN_ROWS = 2_000


@dataclass
class Table:
    name: str
    task: str  # "classification" or "regression"
    X: pd.DataFrame
    y: np.ndarray
    # Trailing rows that the publisher gave as a test file of their own (0: none).
    test_rows: int = 0


@dataclass
class Dataset:
    name: str
    task: str
    X_train: np.ndarray
    y_train: np.ndarray
    X_test: np.ndarray
    y_test: np.ndarray

    @property
    def n_classes(self):
        return int(self.y_train.max()) + 1 if self.task == "classification" else 0

    @property
    def n_train(self):
        return self.X_train.shape[0]


def one_hot(frame):
    """Float64 matrix of the frame, each text column replaced in place by one indicator column
    per category (sorted); a missing text value is NaN in all of its indicator columns."""
    parts = []
    for _, column in frame.items():
        if isinstance(column.dtype, pd.CategoricalDtype):
            codes = column.cat.codes.to_numpy()
            block = (codes[:, None] == np.arange(len(column.cat.categories))).astype(np.float64)
            block[codes < 0] = np.nan
            parts.append(block)
        else:
            parts.append(column.to_numpy(np.float64)[:, None])
    return np.hstack(parts)


def holdout(table):
    """The table as training and held-out rows: the publisher's test rows where it has them,
    else a fixed-seed fifth of the rows."""
    X, y = one_hot(table.X), table.y
    if table.test_rows:
        train, test = np.arange(len(y) - table.test_rows), np.arange(len(y) - table.test_rows, len(y))
    else:
        order = np.random.default_rng(SPLIT_SEED).permutation(len(y))
        n_test = int(round(len(y) * TEST_FRACTION))
        test, train = order[:n_test], order[n_test:]
    return Dataset(table.name, table.task, X[train], y[train], X[test], y[test])


def _class_indices(labels):
    """Map arbitrary labels to int64 indices 0..K-1 in sorted label order."""
    _, idx = np.unique(labels, return_inverse=True)
    return idx.astype(np.int64)


def _last_column_target(path, text_columns=()):
    """Features and, as targets, the last column of a file without a header; the columns
    `text_columns` become categories, the others float64."""
    frame = pd.read_csv(path, header=None)
    y = frame.pop(frame.columns[-1]).to_numpy()
    frame = frame.astype({c: "category" if c in text_columns else np.float64
                          for c in frame.columns})
    frame.columns = [f"x{c}" for c in frame.columns]
    return frame, y


def california(name, data):
    frame = pd.read_csv(datafiles.require("california_housing.csv", data))
    y = frame.pop("median_house_value").to_numpy(np.float64)
    frame["ocean_proximity"] = frame["ocean_proximity"].astype("category")
    return Table(name, "regression", frame, y)


def _train_test_files(name, data, stem):
    """The publisher's training and test files as one table; the labels (the first column,
    written as 0/1 or 0.0/1.0) are used as they stand so that both files agree."""
    train = np.loadtxt(datafiles.require(f"{stem}.train.txt", data))
    test = np.loadtxt(datafiles.require(f"{stem}.test.txt", data))
    table = np.vstack([train, test])
    X = pd.DataFrame(table[:, 1:], columns=[f"f{j}" for j in range(table.shape[1] - 1)])
    return Table(name, "classification", X, table[:, 0].astype(np.int64), test_rows=len(test))


def higgs(name, data):
    return _train_test_files(name, data, "higgs_sample")


def multiclass(name, data):
    return _train_test_files(name, data, "multiclass_sample")


def phoneme(name, data):
    X, y = _last_column_target(datafiles.require("phoneme.csv", data))
    return Table(name, "classification", X, _class_indices(y))


def banknote(name, data):
    X, y = _last_column_target(datafiles.require("banknote_authentication.csv", data))
    return Table(name, "classification", X, _class_indices(y))


def abalone(name, data):
    X, rings = _last_column_target(datafiles.require("abalone.csv", data), text_columns=[0])
    return Table(name, "regression", X, rings.astype(np.float64))


def abalone_classes(name, data):
    """Abalone as its publishers' three classes: rings 1-8, 9-10, 11 and more."""
    X, rings = _last_column_target(datafiles.require("abalone.csv", data), text_columns=[0])
    return Table(name, "classification", X, np.digitize(rings, [9, 11]).astype(np.int64))


def wine_white(name, data):
    X, y = _last_column_target(datafiles.require("winequality-white.csv", data))
    return Table(name, "regression", X, y.astype(np.float64))


def wine_white_classes(name, data):
    """White wine by its quality grades as classes."""
    X, y = _last_column_target(datafiles.require("winequality-white.csv", data))
    return Table(name, "classification", X, _class_indices(y))


def _bundled(name, task, loader):
    X, y = loader(return_X_y=True, as_frame=True)
    y = y.to_numpy()
    y = y.astype(np.int64) if task == "classification" else y.astype(np.float64)
    return Table(name, task, X.astype(np.float64), y)


def _bundled_loader(task, function):
    def load(name, _data):
        import sklearn.datasets
        return _bundled(name, task, getattr(sklearn.datasets, function))
    return load


def synthetic(task, label, n_train):
    """Synthetic data of `n_train` training rows plus a fifth as many held-out rows, fixed seeds."""
    from sklearn.datasets import make_classification, make_friedman1
    n = n_train + n_train // 5
    if task == "classification":
        X, y = make_classification(n_samples=n, n_features=SYNTHETIC_FEATURES, n_informative=10,
                                   n_redundant=5, random_state=1)
        y = y.astype(np.int64)
        name = f"synth-clf-{label}"
    else:
        X, y = make_friedman1(n_samples=n, n_features=SYNTHETIC_FEATURES, noise=1.0, random_state=2)
        name = f"synth-reg-{label}"
    return Dataset(name, task, X[:n_train], y[:n_train], X[n_train:], y[n_train:])


def synthetic_shop(name, _data):
    """Synthetic orders with text columns of few and many levels: 20,000 rows; the channel (3
    levels), the region (12) and the shop (250, many rare; HistGradientBoosting takes at most
    255) each shift the odds of a return, as do four numeric columns; a fifth has no signal."""
    rng = np.random.default_rng(3)
    n = 20_000
    shops = rng.zipf(1.3, size=n) % 250
    channel = rng.integers(0, 3, n)
    region = rng.integers(0, 12, n)
    numbers = rng.normal(size=(n, 5))
    score = (numbers[:, 0] - 0.7 * numbers[:, 1] + 0.5 * numbers[:, 2] * numbers[:, 3]
             + np.array([0.0, 0.8, -0.5])[channel] + rng.normal(scale=0.6, size=12)[region]
             + rng.normal(scale=1.0, size=250)[shops])
    y = (score + rng.logistic(size=n) > 0).astype(np.int64)
    X = pd.DataFrame(numbers, columns=[f"x{j}" for j in range(5)])
    for column, codes, prefix in (("channel", channel, "c"), ("region", region, "r"),
                                  ("shop", shops, "s")):
        X[column] = pd.Categorical([f"{prefix}{c}" for c in codes])
    return Table(name, "classification", X, y)


# name -> (loader, files of the data folder it reads), scikit-learn's bundled sets first.
TABLES = {
    "breast-cancer": (_bundled_loader("classification", "load_breast_cancer"), []),
    "digits": (_bundled_loader("classification", "load_digits"), []),
    "diabetes": (_bundled_loader("regression", "load_diabetes"), []),
    "iris": (_bundled_loader("classification", "load_iris"), []),
    "wine": (_bundled_loader("classification", "load_wine"), []),
    "california": (california, ["california_housing.csv"]),
    "higgs": (higgs, ["higgs_sample.train.txt", "higgs_sample.test.txt"]),
    "multiclass5": (multiclass, ["multiclass_sample.train.txt", "multiclass_sample.test.txt"]),
    "phoneme": (phoneme, ["phoneme.csv"]),
    "banknote": (banknote, ["banknote_authentication.csv"]),
    "abalone": (abalone, ["abalone.csv"]),
    "abalone-3class": (abalone_classes, ["abalone.csv"]),
    "wine-white": (wine_white, ["winequality-white.csv"]),
    "wine-white-grades": (wine_white_classes, ["winequality-white.csv"]),
    "synth-shop": (synthetic_shop, []),
}
# Synthetic sets (one read from the data folder): reported apart from the real sets.
SYNTHETIC_TABLES = {"multiclass5", "synth-shop"}
# The real sets of bench/run.py.
RUN_TABLES = ["breast-cancer", "digits", "diabetes", "california", "higgs", "multiclass5",
              "phoneme", "banknote", "abalone", "wine-white"]


def table_loaders(names, data):
    """(name, zero-argument loader) pairs of the tables among `names` whose files are in the
    folder `data`, and notes naming those that are not."""
    loaders, notes = [], []
    for name in names:
        loader, files = TABLES[name]
        absent = [f for f in files if datafiles.find(f, data) is None]
        if absent:
            notes.append(f"{name} skipped: {', '.join(absent)} not found in {datafiles.describe(data)}")
            continue
        loaders.append((name, lambda name=name, loader=loader: loader(name, data)))
    return loaders, notes


def _cap_training_rows(ds, max_rows):
    if ds.n_train <= max_rows:
        return ds
    return Dataset(ds.name, ds.task, ds.X_train[:max_rows], ds.y_train[:max_rows], ds.X_test,
                   ds.y_test)


def dataset_factories(quick, data):
    """(name, zero-argument loader) pairs for every data set of bench/run.py, real data first
    and the largest synthetic sets last.

    Loading is deferred so that a run restricted by name never builds the large synthetic sets.
    Returns the pairs and notes about data that could not be found.
    """
    factories = []
    tables, notes = table_loaders(RUN_TABLES, data)
    for name, load_table in tables:
        def load(load_table=load_table):
            ds = holdout(load_table())
            return _cap_training_rows(ds, QUICK_MAX_TRAIN_ROWS) if quick else ds
        factories.append((name, load))
    sizes = QUICK_SYNTHETIC_SIZES if quick else SYNTHETIC_SIZES
    for label, n in sizes.items():
        for task, short in (("classification", "clf"), ("regression", "reg")):
            factories.append((f"synth-{short}-{label}",
                              lambda task=task, label=label, n=n: synthetic(task, label, n)))
    return factories, notes
