"""Random training problems, each a pure function of a seed and a window of row counts (on a
given numpy version).

A problem is a task, constructor parameters, the arguments of one `fit` call and the rows to
predict. The mixture leans to small problems (most of the code paths, cheaply) and puts the
hard cases in on purpose: tied, constant, signed-zero, extreme, missing and infinite values,
duplicated rows, zero, negative and not-a-number weights, subsampling, every split mode, early
stopping, refits, array layouts, calls that must fail, and sizes next to the boundaries where
blocked, vectorised or radix code may switch paths. `time_limit` is never passed: it makes the
result depend on the clock.
"""

import warnings
from dataclasses import dataclass, field

import numpy as np

SPLIT_MODES = ("sefr_only", "axis_fallback", "hybrid_sampled", "hybrid")

# Row counts: (weight, values), the values either exact (a list or range, drawn uniformly) or a
# span (lowest, highest) drawn log-uniformly. Powers of two and their neighbours are listed
# exactly, and so are 65535 and 65536, where the shuffle behind `subsample` switches from one
# bounded draw per pair of swaps to one per swap.
ROW_CLASSES = [
    (0.01, [0]),
    (0.40, range(1, 71)),
    (0.22, (71, 700)),
    (0.14, [v for p in range(7, 14) for v in (2**p - 1, 2**p, 2**p + 1)]),
    (0.12, (701, 20000)),
    (0.02, [65535, 65536]),
    (0.05, (20001, 100000)),
]
# Feature counts, with the neighbours of 16, 32 and 64 (vector widths and blocks of features).
FEATURE_CLASSES = [(0.01, [0]), (0.50, range(1, 18)), (0.15, [31, 32, 33]), (0.09, [63, 64]),
                   (0.25, range(18, 65))]
# Relative cost of one tree per row, feature and level, to keep the large problems affordable.
MODE_COST = {"sefr_only": 1, "axis_fallback": 1, "hybrid_sampled": 2, "hybrid": 6}
WORK_BUDGET = 8e7  # at most about 3 s per fit at the baseline's speed
FAULTS = ("negative n_estimators", "weight length", "negative early_stopping_rounds",
          "early stopping without X_val", "X_val columns", "X_val without targets",
          "validation target count", "unknown split mode", "negative training label",
          "validation label too large")


def _draw(rng, classes, lo, hi):
    """A count from the mixture `classes`, limited to lo..hi (classes outside it drop out)."""
    options = []
    for weight, values in classes:
        if isinstance(values, tuple):
            a, b = max(values[0], lo), min(values[1], hi)
            if a <= b:
                options.append((weight, lambda a=a, b=b: int(np.exp(rng.uniform(np.log(a),
                                                                                 np.log(b + 1))))))
        else:
            inside = [v for v in values if lo <= v <= hi]
            if inside:
                options.append((weight, lambda inside=inside: int(rng.choice(inside))))
    if not options:
        raise ValueError(f"no count between {lo} and {hi}")
    weights = np.array([w for w, _ in options])
    return options[rng.choice(len(options), p=weights / weights.sum())][1]()


@dataclass
class Column:
    """How one feature's values are drawn, for the training, validation and fresh rows alike."""

    kind: str
    values: np.ndarray = None  # levels or constant of the discrete kinds
    loc: float = 0.0
    scale: float = 1.0
    source: int = -1  # copied column
    factor: float = 1.0
    nan_rate: float = 0.0
    inf_rate: float = 0.0

    def sample(self, rng, m, earlier):
        if self.kind == "normal":
            v = rng.normal(self.loc, self.scale, m)
        elif self.kind == "rounded":  # rounding also makes -0.0 from small negatives
            v = np.round(rng.normal(self.loc, self.scale, m), int(self.factor))
        elif self.kind in ("levels", "constant"):
            v = rng.choice(self.values, m)
        elif self.kind == "integer":
            v = rng.integers(int(self.loc), int(self.loc + self.scale) + 1, m).astype(np.float64)
        elif self.kind == "extreme":  # subnormal to near the largest double, both signs
            v = rng.choice([-1.0, 1.0], m) * 10.0 ** rng.uniform(-320, 308, m)
        else:  # copy of an earlier column, scaled by a power of two or negated
            with np.errstate(over="ignore"):
                v = earlier[self.source] * self.factor
        v[rng.random(m) < self.nan_rate] = np.nan
        infinite = rng.random(m) < self.inf_rate
        v[infinite] = rng.choice([-np.inf, np.inf], int(infinite.sum()))
        return v


def _column(rng, j, nan_share, inf_share):
    kind = rng.choice(["normal", "rounded", "levels", "constant", "integer", "extreme", "copy"],
                      p=[0.25, 0.2, 0.17, 0.08, 0.12, 0.05, 0.13] if j else
                      [0.3, 0.22, 0.2, 0.08, 0.14, 0.06, 0.0])
    col = Column(str(kind), loc=rng.normal(0, 3), scale=10 ** rng.uniform(-2, 2))
    if kind == "rounded":
        col.factor = float(rng.integers(0, 2))
    elif kind == "levels":
        levels = np.round(rng.normal(0, 2, int(rng.integers(2, 7))), 1)
        col.values = np.concatenate([levels, [-0.0, 0.0]]) if rng.random() < 0.4 else levels
    elif kind == "constant":  # a zero constant mixes both signs: equal values, different bits
        c = float(rng.choice([0.0, 1.5, np.round(rng.normal(), 2)]))
        col.values = np.array([-0.0, 0.0]) if c == 0.0 else np.array([c])
    elif kind == "integer":
        col.loc, col.scale = float(rng.integers(-5, 5)), float(rng.integers(1, 40))
    elif kind == "copy":
        col.source, col.factor = int(rng.integers(0, j)), float(rng.choice([1.0, -1.0, 2.0, 0.5]))
    if rng.random() < nan_share:
        col.nan_rate = 1.0 if rng.random() < 0.03 else rng.uniform(0, 0.4)
    if rng.random() < inf_share:
        col.inf_rate = rng.uniform(0, 0.1)
    return col


def _matrix(rng, columns, m):
    values = []
    for col in columns:
        values.append(col.sample(rng, m, values))
    return np.column_stack(values) if values else np.zeros((m, 0))


@dataclass
class Target:
    """A noisy function of the features: a real target or the logits of the classes."""

    coef: np.ndarray  # d x outputs
    scale: np.ndarray  # per feature
    noise: float
    bias: np.ndarray

    def logits(self, rng, X):
        with np.errstate(all="ignore"):
            Z = np.tanh(np.nan_to_num(X / self.scale, nan=0.0))
        noise = self.noise * rng.normal(size=(X.shape[0], len(self.bias)))
        return Z @ self.coef + self.bias + noise


def _target(rng, X, outputs):
    d = X.shape[1]
    finite = np.where(np.isfinite(X), np.abs(X), np.nan)
    with warnings.catch_warnings():  # all-missing columns
        warnings.simplefilter("ignore", RuntimeWarning)
        scale = np.nan_to_num(np.nanmean(finite, axis=0), nan=1.0) if X.size else np.ones(d)
    scale[~(scale > 0)] = 1.0
    coef = rng.normal(size=(d, outputs)) * (rng.random((d, 1)) < max(0.3, 3 / max(d, 1)))
    return Target(coef, scale, float(rng.choice([0.0, 0.1, 0.5, 2.0])), rng.normal(0, 0.5, outputs))


def _regression_targets(rng, target, X, style, amplitude, offset):
    y = amplitude * target.logits(rng, X)[:, 0] + offset
    if style == "rounded":  # ties among the residuals, some of them exactly zero
        y = np.round(y)
    elif style == "constant":
        y = np.full(X.shape[0], offset)
    elif style == "non-finite":
        y[rng.random(len(y)) < 0.05] = rng.choice([np.nan, np.inf, -np.inf])
    return y


def _class_labels(rng, target, X, style):
    labels = np.argmax(target.logits(rng, X), axis=1).astype(np.int64)
    if style == "one class":
        labels[:] = 0
    elif style == "missing class" and target.coef.shape[1] > 2:  # e.g. labels {0, 2} only
        gap = int(rng.integers(0, target.coef.shape[1] - 1))
        labels[labels == gap] = gap + 1
    return labels


def _weights(rng, n):
    kind = rng.choice(["none", "positive", "zeros", "negative", "integer", "all zero", "nan"],
                      p=[0.45, 0.21, 0.1, 0.1, 0.1, 0.02, 0.02])
    w = rng.uniform(0.1, 3.0, n)
    if kind == "zeros":
        w[rng.random(n) < 0.3] = 0.0
    elif kind == "negative":
        w = rng.uniform(-1.0, 2.0, n)
    elif kind == "integer":
        w = rng.integers(0, 4, n).astype(np.float64)
    elif kind == "all zero":
        w = np.zeros(n)
    elif kind == "nan":
        w[rng.random(n) < 0.05] = np.nan
    return str(kind), (None if kind == "none" else w)


def _params(rng, mode):
    subsample = rng.random()
    return dict(
        n_estimators=int(rng.choice([0, 1, 2, 3, 4, 6, 8],
                                    p=[0.03, 0.2, 0.2, 0.2, 0.15, 0.12, 0.1])),
        learning_rate=float(rng.choice([0.1, 0.3, 1.0, rng.uniform(0.01, 2.0), 0.0, -0.2],
                                       p=[0.25, 0.25, 0.15, 0.31, 0.02, 0.02])),
        max_depth=int(rng.choice([0, 1, 2, 3, 4, 5, 6, 8], p=[0.03, 0.15, 0.25, 0.25, 0.15, 0.08,
                                                                0.06, 0.03])),
        min_samples_leaf=int(rng.choice([1, 2, 5, 10, 20, int(rng.integers(0, 31)), -1],
                                        p=[0.25, 0.15, 0.15, 0.15, 0.1, 0.17, 0.03])),
        min_samples_split=int(rng.choice([2, 0, 5, int(rng.integers(0, 41))],
                                         p=[0.6, 0.05, 0.1, 0.25])),
        subsample=(1.0 if subsample < 0.55 else float(rng.uniform(0.05, 1.0)) if subsample < 0.94
                   else float(rng.choice([0.0, -0.5, 1.5, np.nan, 0.999999, 1e-9]))),
        split_mode=mode,
        reg_lambda=float(rng.choice([0.0, 0.1, 1.0, 10.0, rng.uniform(0, 5)],
                                    p=[0.5, 0.1, 0.15, 0.1, 0.15])),
        random_state=int(rng.integers(0, 2**32)),
    )


def _affordable(n, d, outputs, params):
    """Fewer trees, then fewer features, until one fit is within the work budget."""
    levels = min(max(params["max_depth"], 1), 6)
    per_tree = max(n, 1) * outputs * MODE_COST[params["split_mode"]] * levels
    trees = max(params["n_estimators"], 1)
    while trees > 1 and per_tree * max(d, 1) * trees > WORK_BUDGET:
        trees -= 1
    if params["n_estimators"] > 0:
        params["n_estimators"] = trees
    return min(d, max(1, int(WORK_BUDGET // per_tree)))


def _fresh_rows(rng, columns, X):
    """Rows to predict: new draws and copies of training rows with a cell made missing, infinite,
    negative zero or the midpoint of two training values (where a threshold may lie)."""
    m = 0 if rng.random() < 0.03 else int(rng.integers(1, 200))
    rows = _matrix(rng, columns, m)
    if X.shape[0] and X.shape[1]:
        copied = rng.random(m) < 0.5
        rows[copied] = X[rng.integers(0, X.shape[0], int(copied.sum()))]
        for i in np.flatnonzero(copied & (rng.random(m) < 0.6)):
            j = int(rng.integers(0, X.shape[1]))
            a, b = X[rng.integers(0, X.shape[0], 2), j]
            with np.errstate(all="ignore"):
                rows[i, j] = rng.choice([np.nan, np.inf, -np.inf, -0.0, a / 2 + b / 2])
    if rows.size:
        cells = rng.random(rows.shape)
        rows[cells < 0.05] = np.nan
        infinite = (cells >= 0.05) & (cells < 0.08)
        rows[infinite] = rng.choice([-np.inf, np.inf], int(infinite.sum()))
    return rows


@dataclass
class Problem:
    seed: int
    window: tuple  # the row counts it was drawn from: (fewest, most)
    task: str  # "regression" or "classification"
    params: dict
    X: np.ndarray
    y: np.ndarray
    fit_kwargs: dict
    X_fresh: np.ndarray
    layout: str  # how X is handed to fit and predict
    prefit: tuple = None  # (X, y) of an earlier fit of the same estimator
    tags: set = field(default_factory=set)

    def X_as_passed(self):
        if self.layout == "fortran":
            return np.asfortranarray(self.X)
        if self.layout == "strided":
            wide = np.zeros((self.X.shape[0], 2 * self.X.shape[1]))
            wide[:, ::2] = self.X
            return wide[:, ::2]
        if self.layout == "float32":
            with np.errstate(all="ignore"):
                return self.X.astype(np.float32)
        return self.X

    def describe(self):
        p = self.params
        return (f"seed {self.seed}: {self.task} n={self.X.shape[0]} d={self.X.shape[1]} "
                f"{p['split_mode']} n_estimators={p['n_estimators']} max_depth={p['max_depth']} "
                f"subsample={p['subsample']} tags={','.join(sorted(self.tags))}")


def generate(seed, window):
    """Problem `seed` with a training row count in window = (fewest, most)."""
    rng = np.random.default_rng([seed, *window])
    n = min(_draw(rng, ROW_CLASSES, *window), window[1])
    d = _draw(rng, FEATURE_CLASSES, 0, 64)
    task = str(rng.choice(["regression", "classification"], p=[0.4, 0.6]))
    n_classes = (1 if task == "regression" else 2 if rng.random() < 0.55
                 else int(rng.integers(3, 11)))
    if n > 20000:
        n_classes = min(n_classes, 4)
    outputs = n_classes if n_classes > 2 else 1
    mode = str(rng.choice(SPLIT_MODES))
    params = _params(rng, mode)
    validation = rng.random() < 0.45
    if validation and n <= 5000 and rng.random() < 0.7:  # room for early stopping to happen
        params["n_estimators"] = int(rng.integers(5, 26))
        params["learning_rate"] = float(rng.choice([0.3, 0.6, 1.0, 1.5]))
    if n < 100 and rng.random() < 0.7:  # leaves small enough for small problems to split
        params["min_samples_leaf"] = int(rng.integers(1, 4))
    d = _affordable(n, d, outputs, params)
    tags = {f"mode:{mode}", f"task:{task}" if task == "regression" else
            f"task:{'binary' if n_classes <= 2 else 'multiclass'}"}

    # Shares of columns with missing and with infinite values: none, a few, or many. A missing
    # value anywhere in a row makes its SEFR projection not a number, so many is kept rare.
    nan_share = rng.choice([0.0, min(1.0, 2 / max(d, 1)), 0.5], p=[0.5, 0.4, 0.1])
    inf_share = rng.choice([0.0, min(1.0, 1 / max(d, 1)), 0.3], p=[0.55, 0.4, 0.05])
    columns = [_column(rng, j, nan_share, inf_share) for j in range(d)]
    X = _matrix(rng, columns, n)
    if n > 1 and rng.random() < 0.25:  # duplicated rows, possibly with different targets
        X = X[rng.integers(0, int(rng.integers(1, max(2, n // 3) + 1)), n)]
        tags.add("duplicated rows")
    target = _target(rng, X, n_classes)
    if task == "regression":
        style = str(rng.choice(["smooth", "rounded", "constant", "non-finite"],
                               p=[0.6, 0.25, 0.1, 0.05]))
        amplitude, offset = float(10 ** rng.uniform(-2, 4)), float(rng.normal(0, 10))
        make_y = lambda X_: _regression_targets(  # noqa: E731
            rng, target, X_, style, amplitude, offset)
    else:
        style = str(rng.choice(["plain", "one class", "missing class"], p=[0.85, 0.03, 0.12]))
        make_y = lambda X_: _class_labels(rng, target, X_, style)  # noqa: E731
    y = make_y(X)
    tags.add(f"targets:{style}")
    weight_kind, weights = _weights(rng, n)
    tags.add(f"weights:{weight_kind}")
    fit_kwargs = {} if weights is None else {"sample_weight": weights}

    y_val_name = "y_val" if task == "regression" else "y_val_idx"
    if validation:
        m = 0 if rng.random() < 0.05 else int(rng.integers(1, max(2, min(n, 3000)) + 1))
        X_val = _matrix(rng, columns, m)
        y_val = make_y(X_val)
        if task == "classification":
            top = int(y.max()) if n else -1
            y_val = np.minimum(y_val, top) if top >= 0 else y_val
            y_val[rng.random(m) < (0.1 if rng.random() < 0.2 else 0.0)] = -1  # skipped rows
        stop = int(rng.choice([0, 1, 2, 3, 5], p=[0.3, 0.2, 0.2, 0.15, 0.15]))
        fit_kwargs.update(X_val=X_val, early_stopping_rounds=stop)
        fit_kwargs[y_val_name] = y_val
        tags.add("validation" if stop == 0 else "early stopping")
    if not params["subsample"] >= 1.0:
        tags.add("subsample")
    if np.isnan(X).any():
        tags.add("nan")
    if np.isinf(X).any():
        tags.add("inf")

    layout = str(rng.choice(["c", "fortran", "strided", "float32"], p=[0.7, 0.1, 0.1, 0.1]))
    problem = Problem(seed, window, task, params, X, y, fit_kwargs, _fresh_rows(rng, columns, X),
                      layout, tags=tags)
    if n and rng.random() < 0.08:  # the estimator was fitted before, on other rows and columns
        k, width = int(rng.integers(1, n + 1)), int(rng.integers(0, d + 1))
        problem.prefit = (np.ascontiguousarray(X[:k, :width]), y[:k])
        tags.add("refit")
    if rng.random() < 0.05:
        _inject_fault(rng, problem, str(rng.choice(FAULTS)), y_val_name)
    return problem


def _inject_fault(rng, problem, fault, y_val_name):
    """Arguments that `fit` must refuse, with the same exception and message in both modules."""
    kw, n, d = problem.fit_kwargs, problem.X.shape[0], problem.X.shape[1]
    if fault == "negative n_estimators":
        problem.params["n_estimators"] = -int(rng.integers(1, 6))
    elif fault == "weight length":
        kw["sample_weight"] = np.ones(n + int(rng.choice([-1, 1])) if n else 1)
    elif fault == "negative early_stopping_rounds":
        kw["early_stopping_rounds"] = -1
    elif fault == "early stopping without X_val":
        kw.pop("X_val", None)
        kw["early_stopping_rounds"] = 2
    elif fault == "X_val columns":
        kw["X_val"] = np.zeros((3, d + 1))
        kw[y_val_name] = np.zeros(3, dtype=np.int64 if problem.task == "classification" else float)
    elif fault == "X_val without targets":
        kw["X_val"] = np.zeros((3, d))
        kw.pop(y_val_name, None)
    elif fault == "validation target count":
        kw["X_val"] = np.zeros((3, d))
        kw[y_val_name] = np.zeros(2, dtype=np.int64 if problem.task == "classification" else float)
    elif fault == "unknown split mode":
        problem.params["split_mode"] = problem.params["split_mode"].upper()
    elif fault == "negative training label" and problem.task == "classification" and n:
        problem.y[int(rng.integers(0, n))] = -1
    elif fault == "validation label too large" and problem.task == "classification":
        kw["X_val"] = np.zeros((3, d))
        kw[y_val_name] = np.array([0, int(problem.y.max()) + 1 if n else 0, -1], dtype=np.int64)
    else:
        return
    problem.tags.add(f"fault:{fault}")
