"""The benchmark's data sets: synthetic data, the shared real data and scikit-learn's bundled sets.

Every loader returns a `Dataset` with float64 features (missing values as NaN, text columns one-hot
encoded) and targets that are float64 values (regression) or int64 class indices 0..K-1
(classification), already split into training and held-out rows.
"""

import csv
from dataclasses import dataclass
from pathlib import Path

import numpy as np

TEST_FRACTION = 0.2
SPLIT_SEED = 0
SYNTHETIC_FEATURES = 20
SYNTHETIC_SIZES = {"10k": 10_000, "100k": 100_000, "1m": 1_000_000}
QUICK_SYNTHETIC_SIZES = {"2k": 2_000, "10k": 10_000}
QUICK_MAX_TRAIN_ROWS = 2_000


@dataclass
class Dataset:
    name: str
    task: str  # "classification" or "regression"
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


def find_shared_data():
    """The shared data folder: `shared/data` beside the repository or beside one of its parents."""
    for parent in Path(__file__).resolve().parents:
        candidate = parent / "shared" / "data"
        if candidate.is_dir():
            return candidate
    return None


def _holdout(name, task, X, y):
    """Fixed-seed split into training and held-out rows."""
    order = np.random.default_rng(SPLIT_SEED).permutation(len(y))
    n_test = int(round(len(y) * TEST_FRACTION))
    test, train = order[:n_test], order[n_test:]
    return Dataset(name, task, X[train], y[train], X[test], y[test])


def _class_indices(labels):
    """Map arbitrary labels to int64 indices 0..K-1 in sorted label order."""
    _, idx = np.unique(labels, return_inverse=True)
    return idx.astype(np.int64)


def _one_hot(column):
    values = sorted(set(column))
    return np.array([[1.0 if v == u else 0.0 for u in values] for v in column])


def _read_csv(path):
    with open(path, newline="") as handle:
        return [row for row in csv.reader(handle) if row]


def _numeric(rows):
    """Float matrix from text cells; empty cells become NaN."""
    return np.array([[float(cell) if cell.strip() else np.nan for cell in row] for row in rows])


def _space_separated(path):
    """Features and class labels (the first column, written as 0/1 or 0.0/1.0) of a sample file;
    the labels are used as they stand so that training and test files agree."""
    table = np.loadtxt(path)
    return table[:, 1:], table[:, 0].astype(np.int64)


def california(name, data):
    rows = _read_csv(data / "california_housing.csv")[1:]
    numeric = _numeric([row[:9] for row in rows])
    X = np.hstack([np.delete(numeric, 8, axis=1), _one_hot([row[9] for row in rows])])
    return _holdout(name, "regression", X, numeric[:, 8])


def _train_test_files(name, data, stem):
    X_train, y_train = _space_separated(data / f"{stem}.train.txt")
    X_test, y_test = _space_separated(data / f"{stem}.test.txt")
    return Dataset(name, "classification", X_train, y_train, X_test, y_test)


def higgs(name, data):
    return _train_test_files(name, data, "higgs_sample")


def multiclass(name, data):
    return _train_test_files(name, data, "multiclass_sample")


def _last_column_target(path):
    table = _numeric(_read_csv(path))
    return table[:, :-1], table[:, -1]


def phoneme(name, data):
    X, y = _last_column_target(data / "phoneme.csv")
    return _holdout(name, "classification", X, _class_indices(y))


def banknote(name, data):
    X, y = _last_column_target(data / "banknote_authentication.csv")
    return _holdout(name, "classification", X, _class_indices(y))


def abalone(name, data):
    rows = _read_csv(data / "abalone.csv")
    numeric = _numeric([row[1:] for row in rows])
    X = np.hstack([_one_hot([row[0] for row in rows]), numeric[:, :-1]])
    return _holdout(name, "regression", X, numeric[:, -1])


def wine(name, data):
    X, y = _last_column_target(data / "winequality-white.csv")
    return _holdout(name, "regression", X, y)


def _bundled(name, task, loader):
    X, y = loader(return_X_y=True)
    y = y.astype(np.int64) if task == "classification" else y
    return _holdout(name, task, X.astype(np.float64), y)


def breast_cancer(name, _data):
    from sklearn.datasets import load_breast_cancer
    return _bundled(name, "classification", load_breast_cancer)


def digits(name, _data):
    from sklearn.datasets import load_digits
    return _bundled(name, "classification", load_digits)


def diabetes(name, _data):
    from sklearn.datasets import load_diabetes
    return _bundled(name, "regression", load_diabetes)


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


BUNDLED = {"breast-cancer": breast_cancer, "digits": digits, "diabetes": diabetes}
SHARED = {"california": california, "higgs": higgs, "multiclass5": multiclass, "phoneme": phoneme,
          "banknote": banknote, "abalone": abalone, "wine-white": wine}


def _cap_training_rows(ds, max_rows):
    if ds.n_train <= max_rows:
        return ds
    return Dataset(ds.name, ds.task, ds.X_train[:max_rows], ds.y_train[:max_rows], ds.X_test,
                   ds.y_test)


def dataset_factories(quick, data_dir):
    """(name, zero-argument loader) pairs for every data set of the run, real data first and the
    largest synthetic sets last.

    Loading is deferred so that a run restricted by name never builds the large synthetic sets.
    Returns the pairs and notes about data that could not be found.
    """
    notes = []
    real = dict(BUNDLED)
    if data_dir is None:
        notes.append("shared data folder not found: only scikit-learn's bundled real data sets run")
    else:
        real.update(SHARED)
    factories = []
    for name, loader in real.items():
        def load(name=name, loader=loader):
            ds = loader(name, data_dir)
            return _cap_training_rows(ds, QUICK_MAX_TRAIN_ROWS) if quick else ds
        factories.append((name, load))
    sizes = QUICK_SYNTHETIC_SIZES if quick else SYNTHETIC_SIZES
    for label, n in sizes.items():
        for task, short in (("classification", "clf"), ("regression", "reg")):
            factories.append((f"synth-{short}-{label}",
                              lambda task=task, label=label, n=n: synthetic(task, label, n)))
    return factories, notes
