"""One problem through both modules, and the comparison of everything they return.

Each module works on its own copy of the problem. What it returns at each step is reduced to
its type and exact bytes, a failure to its exception type and message; the two step lists must be
equal. Only the modules' Python surface is used.
"""

import copy
import hashlib
import time
from dataclasses import dataclass

import _vantrel_core
import numpy as np

from . import baseline
from .problems import generate


def reproduction(seed, rows):
    return (f"python -m tests.differential --start {seed} --count 1 --min-rows {rows[0]} "
            f"--max-rows {rows[1]}")


def _canonical(value):
    if isinstance(value, np.ndarray):
        return ("ndarray", value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, list):  # validation_loss: compared as float64 bit patterns
        return ("list", len(value), np.asarray(value, dtype=np.float64).tobytes())
    if hasattr(value, "to_bytes") and not isinstance(value, int):  # an estimator: its model
        return (type(value).__name__, value.to_bytes())
    return (type(value).__name__, value)


def _input_digest(problem, X):
    digest = hashlib.sha256()
    for array in (X, problem.X, problem.y, problem.X_fresh, *problem.fit_kwargs.values(),
                  *(problem.prefit or ())):
        digest.update(np.ascontiguousarray(array).tobytes())
    return digest.hexdigest()


def observe(module, problem):
    """The outcome of every step for `module`, in order, and the seconds its fit took.

    An outcome is ("value", canonical form) or ("raised", exception type, message). A message
    naming the module is written with the new module's name, so that the two can be equal.
    """
    problem = copy.deepcopy(problem)  # a module writing into its inputs must not affect the other
    steps = {}

    def record(name, call, *args, **kwargs):
        """Runs one step; returns its result, or None when it raised."""
        try:
            result = call(*args, **kwargs)
        except Exception as error:  # noqa: BLE001 -- a failure is an outcome to compare
            message = str(error).replace(module.__name__, baseline.NEW_MODULE_NAME)
            steps[name] = ("raised", type(error).__name__, message)
            return None
        steps[name] = ("value", _canonical(result))
        return result

    classifier = problem.task == "classification"
    cls = module.VantrelClassifierCore if classifier else module.VantrelRegressorCore
    methods = ["predict", "predict_proba", "decision_function"] if classifier else ["predict"]
    est = record("construct", cls, **problem.params)
    if est is None:
        return steps, 0.0
    if problem.prefit is not None:
        record("prefit", est.fit, *problem.prefit)
    X = problem.X_as_passed()
    start = time.perf_counter()
    record("fit", est.fit, X, problem.y, **problem.fit_kwargs)
    seconds = time.perf_counter() - start
    for name in ["fitted", "n_features_in", "best_iteration", "validation_loss"] + (
            ["n_classes"] if classifier else []):
        record(name, getattr, est, name)
    model = record("to_bytes", est.to_bytes)
    record("model_size_bytes", est.model_size_bytes)
    for rows_name, rows in (("training rows", X), ("fresh rows", problem.X_fresh)):
        for method in methods:
            record(f"{method}({rows_name})", getattr(est, method), rows)
    reloaded = None if model is None else record("from_bytes(to_bytes)", cls.from_bytes, model)
    if reloaded is not None:
        for method in methods:
            record(f"from_bytes(to_bytes).{method}(fresh rows)", getattr(reloaded, method),
                   problem.X_fresh)
    steps["inputs after the calls"] = ("value", _input_digest(problem, X))
    return steps, seconds


def _elements(outcome):
    """The elements of an array or list outcome, as an array, or None for other outcomes."""
    if outcome[0] != "value" or outcome[1][0] not in ("ndarray", "list"):
        return None
    if outcome[1][0] == "list":
        return np.frombuffer(outcome[1][2], dtype=np.float64)
    _, dtype, shape, data = outcome[1]
    return np.frombuffer(data, dtype=dtype).reshape(shape)


def _show(value):
    return float(value).hex() if isinstance(value, np.floating) else repr(value)


def _explain(new, base):
    a, b = _elements(new), _elements(base)
    if a is not None and b is not None and a.dtype == b.dtype and a.shape == b.shape:
        bits_a = a.reshape(-1).view(np.uint8).reshape(a.size, -1)
        bits_b = b.reshape(-1).view(np.uint8).reshape(b.size, -1)
        differ = np.flatnonzero((bits_a != bits_b).any(axis=1))
        first = np.unravel_index(differ[0], a.shape)
        return (f"{len(differ)} of {a.size} elements differ; first at {tuple(map(int, first))}: "
                f"new {_show(a[first])}, baseline {_show(b[first])}")
    if new[0] == base[0] == "value" and new[1][0] == base[1][0] == "bytes":
        x, y = new[1][1], base[1][1]
        offset = next((i for i, (p, q) in enumerate(zip(x, y)) if p != q), min(len(x), len(y)))
        return f"{len(x)} bytes against {len(y)}, first difference at offset {offset}"
    return f"new {_brief(new)}, baseline {_brief(base)}"


def _brief(outcome):
    text = repr(outcome)
    return text if len(text) <= 300 else text[:300] + "..."


def first_difference(new, base):
    """The first step whose outcomes differ, explained in one line; None when all are equal."""
    for name in dict.fromkeys([*new, *base]):
        a, b = new.get(name, ("missing",)), base.get(name, ("missing",))
        if a != b:
            return f"{name}: {_explain(a, b)}"
    return None


@dataclass
class Result:
    seed: int
    window: tuple  # the row counts the problem was drawn from
    rows: int  # its training rows
    description: str
    tags: frozenset  # the problem's tags and what happened: "fit refused", "stopped early"
    difference: str  # None when the modules agree
    seconds: tuple  # fit seconds of the new module and of the baseline


def run_problem(seed, window):
    """Generates problem `seed` and compares the installed module with the baseline on it."""
    problem = generate(seed, window)
    new, new_seconds = observe(_vantrel_core, problem)
    base, base_seconds = observe(baseline.load(), problem)
    tags = set(problem.tags)
    if base.get("fit", ("raised",))[0] == "raised":
        tags.add("fit refused")
    elif ("early stopping" in tags
          and len(_elements(base["validation_loss"])) < problem.params["n_estimators"]):
        tags.add("stopped early")
    return Result(seed, window, problem.X.shape[0], problem.describe(), frozenset(tags),
                  first_difference(new, base), (new_seconds, base_seconds))


def summarise(results):
    """A summary count and, if any problem differs, the first one with how to reproduce it."""
    differing = sorted((r for r in results if r.difference), key=lambda r: r.seed)
    new_s, base_s = (sum(r.seconds[i] for r in results) for i in (0, 1))
    lines = [f"{len(results)} problems: {len(results) - len(differing)} identical, "
             f"{len(differing)} different; "
             f"{sum('fit refused' in r.tags for r in results)} fits refused and "
             f"{sum('stopped early' in r.tags for r in results)} stopped early in both; "
             f"fit seconds {new_s:.1f} new, {base_s:.1f} baseline"]
    if differing:
        first = differing[0]
        lines += [f"first difference, {first.description}", f"  {first.difference}",
                  f"  reproduce: {reproduction(first.seed, first.window)}"]
    return "\n".join(lines)
