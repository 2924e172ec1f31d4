"""Vantrel and the peer libraries under matched settings, behind one small interface.

Every entry trains 100 trees of depth 3 (LightGBM: 8 leaves) with learning
rate 0.1, at least 10 rows per leaf, no L2 penalty on leaf values (Vantrel's default), no row or
feature subsampling and no early stopping, on `threads` threads (1 unless set; bench/scaling.py
sets it, and limits OpenMP pools to it with threadpoolctl).

An adapter is built per fit with `make(task, n_classes)`; `prepare(X)` converts a feature matrix to
the library's input form outside the timed region, `fit(X, y)` trains, and `predict(X)` returns class
probabilities of shape (n, K) for classification or values for regression.
"""

import importlib

import numpy as np

N_TREES = 100
DEPTH = 3
LEARNING_RATE = 0.1
MIN_LEAF_ROWS = 10
SPLIT_MODES = ["sefr_only", "axis_fallback", "hybrid_sampled", "hybrid"]


class Adapter:
    """Numpy in, numpy out, around a scikit-learn style estimator class.

    Subclasses give `estimator_classes()` (classifier, regressor), imported when the adapter is
    made so that no import lands in a timed fit, and `params()`.
    """

    def __init__(self, task, n_classes, threads=1):
        self.task = task
        self.n_classes = n_classes
        self.threads = threads
        classifier, regressor = self.estimator_classes()
        self.cls = classifier if task == "classification" else regressor
        self.model = None

    def prepare(self, X):
        return X

    def fit(self, X, y):
        self.model = self.cls(**self.params())
        self.model.fit(X, y)

    def predict(self, X):
        if self.task == "classification":
            return self.model.predict_proba(X)
        return self.model.predict(X)


class Vantrel(Adapter):
    split_mode = None

    def estimator_classes(self):
        import _vantrel_core as vc
        return vc.VantrelClassifierCore, vc.VantrelRegressorCore

    def params(self):
        return dict(n_estimators=N_TREES, learning_rate=LEARNING_RATE, max_depth=DEPTH,
                    min_samples_leaf=MIN_LEAF_ROWS, subsample=1.0, split_mode=self.split_mode,
                    reg_lambda=0.0, random_state=0)


class VantrelHist(Vantrel):
    """The package's histogram learner (the core module has only the exact one) in the default
    split mode, missing values passed to the trees as they are, as the core module does."""
    split_mode = "hybrid_sampled"

    def estimator_classes(self):
        import vantrel
        return vantrel.VantrelClassifier, vantrel.VantrelRegressor

    def params(self):
        return dict(super().params(), learner="hist", early_stopping=False, missing="as_is",
                    n_jobs=self.threads)


class SklearnHist(Adapter):
    def estimator_classes(self):
        from sklearn import ensemble
        return ensemble.HistGradientBoostingClassifier, ensemble.HistGradientBoostingRegressor

    def params(self):
        return dict(max_iter=N_TREES, learning_rate=LEARNING_RATE, max_depth=DEPTH,
                    max_leaf_nodes=None, min_samples_leaf=MIN_LEAF_ROWS, l2_regularization=0.0,
                    early_stopping=False, random_state=0)


class LightGBM(Adapter):
    def estimator_classes(self):
        import lightgbm
        return lightgbm.LGBMClassifier, lightgbm.LGBMRegressor

    def params(self):
        return dict(n_estimators=N_TREES, learning_rate=LEARNING_RATE, num_leaves=2 ** DEPTH,
                    min_child_samples=MIN_LEAF_ROWS, reg_lambda=0.0, subsample=1.0,
                    colsample_bytree=1.0, n_jobs=self.threads, random_state=0, verbose=-1)


class XGBoost(Adapter):
    tree_method = None

    def estimator_classes(self):
        import xgboost
        return xgboost.XGBClassifier, xgboost.XGBRegressor

    def params(self):
        # XGBoost bounds the hessian sum of a leaf, not its row count. With squared error every
        # row weighs 1, so the bound is a row count; the logistic hessian is at most 1/4, where
        # the same bound would demand 40 rows or more, so classification keeps the default of 1.
        min_child_weight = MIN_LEAF_ROWS if self.task == "regression" else 1.0
        return dict(n_estimators=N_TREES, learning_rate=LEARNING_RATE, max_depth=DEPTH,
                    min_child_weight=min_child_weight, reg_lambda=0.0, subsample=1.0,
                    colsample_bytree=1.0, tree_method=self.tree_method, n_jobs=self.threads,
                    random_state=0)


class YDF(Adapter):
    split_axis = None
    LABEL = "label"

    def estimator_classes(self):
        import ydf
        ydf.verbose(0)
        return ydf.GradientBoostedTreesLearner, ydf.GradientBoostedTreesLearner

    def prepare(self, X):
        return {f"f{j}": np.ascontiguousarray(X[:, j]) for j in range(X.shape[1])}

    def fit(self, X, y):
        from ydf import Task
        task = Task.CLASSIFICATION if self.task == "classification" else Task.REGRESSION
        # ydf counts the root as depth 1.
        learner = self.cls(
            label=self.LABEL, task=task, num_trees=N_TREES, max_depth=DEPTH + 1,
            shrinkage=LEARNING_RATE, min_examples=MIN_LEAF_ROWS, subsample=1.0,
            l2_regularization=0.0, validation_ratio=0.0, early_stopping="NONE",
            split_axis=self.split_axis, num_threads=self.threads, random_seed=0)
        self.model = learner.train({**X, self.LABEL: y})

    def predict(self, X):
        out = self.model.predict(X, num_threads=self.threads)
        if self.task == "regression":
            return out
        classes = [int(c) for c in self.model.label_classes()]
        if out.ndim == 1:
            out = np.column_stack([1.0 - out, out])
        # Columns follow ydf's class order; a class absent from training gets probability 0.
        proba = np.zeros((out.shape[0], self.n_classes))
        proba[:, classes] = out
        return proba


def _variant(base, **attributes):
    return type(base.__name__, (base,), attributes)


# name -> (adapter class, module whose absence skips it), in table order.
LIBRARIES = {f"vantrel-{mode}": (_variant(Vantrel, split_mode=mode), "_vantrel_core")
             for mode in SPLIT_MODES}
LIBRARIES["vantrel-hist"] = (VantrelHist, "vantrel")
LIBRARIES["sklearn-hist"] = (SklearnHist, "sklearn")
LIBRARIES["lightgbm"] = (LightGBM, "lightgbm")
for method in ("hist", "exact"):
    LIBRARIES[f"xgboost-{method}"] = (_variant(XGBoost, tree_method=method), "xgboost")
for label, axis in (("axis", "AXIS_ALIGNED"), ("oblique", "SPARSE_OBLIQUE")):
    LIBRARIES[f"ydf-{label}"] = (_variant(YDF, split_axis=axis), "ydf")


def is_vantrel(name):
    return name.startswith("vantrel-")


def _matches(name, pattern):
    return name == pattern or name.startswith(pattern + "-")


def select(patterns):
    """Library names matching the comma-separated names or prefixes (e.g. "vantrel,xgboost"),
    in table order, and notes on those skipped because their package is missing."""
    wanted = [p.strip() for p in patterns.split(",") if p.strip()] if patterns else []
    unknown = [p for p in wanted if not any(_matches(n, p) for n in LIBRARIES)]
    if unknown:
        raise SystemExit(f"unknown libraries: {', '.join(unknown)}; known: {', '.join(LIBRARIES)}")
    chosen, notes, missing = [], [], set()
    for name, (_, module) in LIBRARIES.items():
        if (wanted and not any(_matches(name, p) for p in wanted)) or module in missing:
            continue
        try:
            importlib.import_module(module)
        except ImportError as exc:
            missing.add(module)
            notes.append(f"skipped the libraries that need {module}: {exc}")
            continue
        chosen.append(name)
    return chosen, notes


def make(name, task, n_classes, threads=1):
    return LIBRARIES[name][0](task, n_classes, threads)
