"""The hyper-parameters of the estimators, declared once as fields of `SharedParameters` (the
classifier adds its own): each with its default, its rule, its documentation and whether the
core takes it. The estimators' `__init__`, their validation, their docs and what the type
checkers see are all made from these fields."""

from __future__ import annotations

import math
import numbers
import reprlib
import sys
from collections.abc import Callable
from typing import Any, ClassVar, NamedTuple, TypeVar

import numpy as np
from numpy.typing import ArrayLike

from ._features import MISSING

if sys.version_info >= (3, 11):
    from typing import dataclass_transform
else:  # read by type checkers only
    def dataclass_transform(**kwargs: Any) -> Callable[[type], type]:
        return lambda cls: cls

SPLIT_MODES = ("sefr_only", "axis_fallback", "hybrid_sampled", "hybrid")
LEARNERS = ("auto", "exact", "hist")
# Training rows from which learner="auto" takes the hist learner (bench/README.md says why).
AUTO_HIST_ROWS = 1_000


def resolved_learner(learner: str, n_rows: int) -> str:
    """The learner that trains on n_rows rows given to fit: "auto" resolved."""
    if learner != "auto":
        return learner
    return "hist" if n_rows >= AUTO_HIST_ROWS else "exact"

_INT32_MAX = 2**31 - 1

# A test of a value and the description of the values it accepts.
Rule = tuple[Callable[[Any], bool], str]


class Parameter(NamedTuple):
    """One hyper-parameter; `name` is set when its class is made."""

    default: Any
    kind: str  # the accepted types as the docs name them
    rule: Rule
    doc: str  # the lines under the name in the docs, indented as there
    core: bool  # passed to the core under its name
    name: str = ""

    def check(self, value: Any) -> None:
        test, accepted = self.rule
        if not test(value):
            raise ValueError(f"{self.name} must be {accepted}; got {reprlib.repr(value)}")

    def describe(self) -> str:
        default = f'"{self.default}"' if isinstance(self.default, str) else repr(self.default)
        return f"    {self.name} : {self.kind}, default={default}\n{self.doc}"


T = TypeVar("T")


def parameter(*, default: T, kind: str, rule: Rule, doc: str, core: bool = False) -> T:
    """A hyper-parameter field (of the type of its default for the type checkers)."""
    return Parameter(default, kind, rule, doc, core)  # type: ignore[return-value]


def _is_int(value: Any) -> bool:
    return isinstance(value, numbers.Integral) and not isinstance(value, bool)


def _is_real(value: Any) -> bool:
    """A finite real number within float64's range (an int beyond it is not)."""
    if not isinstance(value, numbers.Real) or isinstance(value, bool):
        return False
    try:
        return math.isfinite(value)
    except OverflowError:
        return False


def _is_column_list(value: Any) -> bool:
    """Names, indices or a boolean mask of columns."""
    if not isinstance(value, (list, tuple, np.ndarray)) or np.ndim(value) != 1:
        return False
    items = list(value)
    return (all(isinstance(v, (bool, np.bool_)) for v in items)
            or all(isinstance(v, str) for v in items) or all(_is_int(v) for v in items))


def _int_from(low: int) -> Rule:
    return (lambda v: _is_int(v) and low <= v <= _INT32_MAX, f"an int from {low} to 2**31-1")


def _one_of(values: tuple[str, ...]) -> Rule:
    return (lambda v: isinstance(v, str) and v in values, f"one of {values}")


def _make_init(cls: type, parameters: dict[str, Parameter]) -> Callable[..., None]:
    """An __init__ taking the parameters in order, by position or keyword, with their defaults,
    and storing each as it is (scikit-learn reads the parameters from its signature). It carries
    the name of cls, so that a wrong argument's TypeError names the class the user called
    (Python 3.10 reads the name from the function, later versions from its code)."""
    names = list(parameters)
    source = (f"def __init__(self, {', '.join(f'{n}=_defaults[{i}]' for i, n in enumerate(names))}"
              f"):\n" + "".join(f"    self.{n} = {n}\n" for n in names))
    namespace: dict[str, Any] = {"_defaults": [p.default for p in parameters.values()]}
    exec(source, namespace)
    init = namespace["__init__"]
    qualname = f"{cls.__qualname__}.__init__"
    if hasattr(init.__code__, "co_qualname"):
        init.__code__ = init.__code__.replace(co_qualname=qualname)
    init.__qualname__ = qualname
    init.__module__ = cls.__module__
    annotations: dict[str, Any] = {}
    for klass in reversed(cls.__mro__):
        annotations.update(getattr(klass, "__annotations__", {}))
    init.__annotations__ = {n: annotations[n] for n in names} | {"return": "None"}
    return init  # type: ignore[no-any-return]


@dataclass_transform(field_specifiers=(parameter,))
class Declared:
    """Base of the classes that declare hyper-parameters: each subclass gets the parameters of
    its bases then its own, in order, in `_parameters`, and an `__init__` taking them."""

    _parameters: ClassVar[dict[str, Parameter]] = {}

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        own = [(name, value) for name, value in vars(cls).items()
               if isinstance(value, Parameter)]
        for name, _ in own:
            delattr(cls, name)  # an estimator holds the value it was given, not the field
        cls._parameters = {**cls._parameters,
                           **{name: value._replace(name=name) for name, value in own}}
        cls.__init__ = _make_init(cls, cls._parameters)  # type: ignore[method-assign]
        if cls.__doc__ and "{parameters}" in vars(cls).get("__doc__", ""):
            cls.__doc__ = cls.__doc__.replace("{parameters}", parameters_doc(cls._parameters))


def parameters_doc(parameters: dict[str, Parameter]) -> str:
    """The docs' entries of the parameters."""
    return "\n".join(p.describe() for p in parameters.values())


class SharedParameters(Declared):
    """The hyper-parameters of both estimators."""

    n_estimators: int = parameter(
        default=1000, kind="int", core=True,
        rule=_int_from(0),
        doc="""\
        Number of boosting iterations (the upper bound when early stopping or `time_limit` ends
        training sooner). The core's default is 100, without early stopping.""")
    learning_rate: float = parameter(
        default=0.1, kind="float", core=True,
        rule=(lambda v: _is_real(v) and v > 0, "a positive float"),
        doc="""\
        Shrinkage applied to every tree's output; must be positive.""")
    max_depth: int = parameter(
        default=5, kind="int", core=True,
        rule=_int_from(0),
        doc="""\
        Maximum depth of each tree (0 gives single-leaf trees). The core's default is 3.""")
    min_samples_leaf: int = parameter(
        default=10, kind="int", core=True,
        rule=_int_from(1),
        doc="""\
        Minimum number of training rows in a leaf.""")
    min_samples_split: int = parameter(
        default=2, kind="int", core=True,
        rule=_int_from(2),
        doc="""\
        Minimum number of rows a node needs to be split.""")
    subsample: float = parameter(
        default=1.0, kind="float", core=True,
        rule=(lambda v: _is_real(v) and 0 < v <= 1, "a float in (0, 1]"),
        doc="""\
        Fraction of the rows each tree is grown on, in (0, 1].""")
    split_mode: str = parameter(
        default="hybrid_sampled", core=True,
        kind='{"hybrid_sampled", "hybrid", "axis_fallback", "sefr_only"}',
        rule=_one_of(SPLIT_MODES),
        doc="""\
        How a node chooses between its oblique split (the SEFR hyperplane over all features,
        computed at every node in every mode) and axis-aligned threshold splits, which are
        scored with the same gain:

        - "hybrid_sampled": the best threshold on a random sample of floor(sqrt(n_features))
          features competes with the SEFR split; the larger gain wins, SEFR on ties. About 1.5
          times the fit time of "sefr_only". A good default: the axis candidates catch the
          single-feature structure (thresholds on one column, binary columns) that an oblique
          direction fitted to the gradient signs misses.
        - "hybrid": as "hybrid_sampled" over every feature. The most thorough and the slowest,
          about 3 times "sefr_only" (more with many features); pick it when single features
          matter most and time allows.
        - "axis_fallback": the SEFR split whenever it has a positive gain, else the best
          threshold over every feature. About the cost of "sefr_only" and nearly always the
          same trees, since SEFR almost always finds a positive gain.
        - "sefr_only": oblique splits only; a node without one becomes a leaf. The fastest,
          and the least memory (no per-feature row orders are kept); for data whose signal
          lies along combinations of features, or to study the oblique trees alone.

        The costs are those of the "exact" learner at 100k rows (bench/README.md).""")
    reg_lambda: float = parameter(
        default=10.0, kind="float", core=True,
        rule=(lambda v: _is_real(v) and v >= 0, "a non-negative float"),
        doc="""\
        L2 regularisation of the leaf values and split gains; must be non-negative. It is added
        to a leaf's hessian sum (a row count for the regressor, at most a quarter per row for
        the classifier), so it damps the values of leaves of few rows and the overconfident
        probabilities they give. The core's default is 0.""")
    random_state: None | int | np.random.RandomState = parameter(
        default=None, kind="int, RandomState instance or None", core=True,
        rule=(lambda v: v is None or isinstance(v, np.random.RandomState)
              or (_is_int(v) and 0 <= v < 2**32),
              "None, a RandomState instance or an int from 0 to 4294967295"),
        doc="""\
        Seeds the core's random source and the early-stopping validation split. An int from 0
        to 4294967295 is used as the 32-bit seed itself, so equal ints give identical models;
        a RandomState instance, or None for numpy's global one, supplies a seed drawn from it
        at each `fit`.""")
    early_stopping: str | bool = parameter(
        default=True, kind='"auto" or bool',
        rule=(lambda v: (isinstance(v, str) and v == "auto") or isinstance(v, bool),
              '"auto", True or False'),
        doc="""\
        Stop when the validation loss has not improved for `n_iter_no_change` iterations and
        keep the trees of the best iteration. "auto" turns it on when `eval_set` is given or
        the training data has at least 10,000 rows. Without `eval_set` a `validation_fraction`
        of the training rows is held out for it (stratified by class where every class has
        two rows and the parts can hold every class); with rows too few to leave a validation
        row beside a training row of every class, training runs without it.""")
    validation_fraction: float = parameter(
        default=0.1, kind="float",
        rule=(lambda v: _is_real(v) and 0 < v < 1, "a float in (0, 1)"),
        doc="""\
        Share of the training rows held out for early stopping when no `eval_set` is given.""")
    n_iter_no_change: int = parameter(
        default=50, kind="int",
        rule=_int_from(1),
        doc="""\
        Iterations without improvement of the validation loss that end training.""")
    time_limit: float | None = parameter(
        default=None, kind="float or None",
        rule=(lambda v: v is None or (_is_real(v) and v > 0), "None or a positive float"),
        doc="""\
        Wall-clock budget of `fit` in seconds; None for no budget.""")
    verbose: int = parameter(
        default=0, kind="int",
        rule=(lambda v: isinstance(v, numbers.Integral) and v >= 0, "a non-negative int"),
        doc="""\
        When positive, `fit` reports its progress: a tqdm bar when tqdm is installed, plain
        lines on standard error otherwise. The last says why training ended: early stopping
        (with the best iteration, whose trees are kept), the time limit, or `n_estimators`.""")
    n_jobs: int | None = parameter(
        default=None, kind="int or None",
        rule=(lambda v: v is None or (_is_int(v) and v != 0 and abs(v) <= _INT32_MAX),
              "None or a non-zero int from -(2**31-1) to 2**31-1"),
        doc="""\
        Threads of `fit` and of every prediction method. None means 1 unless in a
        `joblib.parallel_config` context; -1 means all CPUs, -2 all but one, and so on. It
        is resolved at each call, so a saved or pickled estimator with -1 uses the CPUs of
        the machine it runs on. It is a request: a call uses at most the CPUs this process
        may run on (its affinity mask) and starts threads only for work large enough to
        share, so small predictions run on the calling thread. The model and every
        prediction are bit for bit the same for any number of threads.""")
    missing: str = parameter(
        default='mean', kind='{"mean", "median", "as_is"}',
        rule=_one_of(MISSING),
        doc="""\
        What a missing value (NaN) of a numeric column becomes. "mean" and "median" replace
        it by that statistic of the column's values at `fit` (0 for a column that had none;
        the mean is exact, rounded once),
        in training and in every prediction; the median resists outliers and skew. "as_is" gives NaN to the trees, as the core
        does: it goes to the right at every split, and a node with a missing value in a
        column leaves that column out of its oblique split.""")
    missing_indicator: bool = parameter(
        default=False, kind="bool",
        rule=(lambda v: isinstance(v, bool), "True or False"),
        doc="""\
        With "mean" or "median", add a column that is 1 where the value is missing, 0
        elsewhere, for each numeric column that had missing values at `fit`. It helps when
        missingness itself tells about the target; for values missing at random the extra
        columns cost accuracy.""")
    categorical_features: ArrayLike | None = parameter(
        default=None, kind="list of str or int, boolean mask or None",
        rule=(lambda v: v is None or _is_column_list(v),
              "None or a list of column names, indices or booleans"),
        doc="""\
        Columns to encode as categories, besides the columns of a DataFrame whose dtype is
        category, object or string, which always are: names (with a DataFrame), indices or a
        mask of the columns. A column of at most two levels (a missing value counting as a
        level of its own) becomes one indicator column per level; one with more becomes its
        cross-fitted target encoding (scikit-learn's `TargetEncoder` with smooth="auto": the
        mean of the target per level shrunk towards the overall mean, from exactly rounded
        sums; one column per class for three or more classes, each training row encoded by
        statistics of the other folds). Levels are compared as numbers when the
        column's dtype is numeric or boolean, as strings otherwise. At prediction, a level not
        seen at `fit`, and a missing value in a column that had none at `fit`, are encoded as
        no level at all: zeros in the indicator columns, the target's mean in a target
        encoding. Needs pandas.""")
    learner: str = parameter(
        default='auto', kind='{"auto", "exact", "hist"}',
        rule=_one_of(LEARNERS),
        doc=f"""\
        How nodes find their splits. "exact" sorts each node's rows by every feature and by the
        SEFR projection; "hist" bins the features once per fit into at most `max_bins` bins,
        quantises the gradients of each tree to integers and finds the SEFR hyperplane and
        the thresholds from histograms, which is much faster on large data. Both grow the
        same kind of trees, stored and predicted alike. "auto" takes "hist" when `fit` gets
        at least {AUTO_HIST_ROWS:,} rows and "exact" below, where the exact learner is as fast
        and was more accurate on the smallest tables; `learner_` says which was used.
        `vantrel.dask.fit` trains data-parallel when the learner is (or "auto" takes) "hist".""")
    max_bins: int = parameter(
        default=255, kind="int",
        rule=(lambda v: _is_int(v) and 2 <= v <= 255, "an int from 2 to 255"),
        doc="""\
        Bins per feature of the "hist" learner, from 2 to 255.""")


# The hyper-parameters of the core, passed to the engine by these names.
CORE_PARAMETERS = tuple(name for name, p in SharedParameters._parameters.items() if p.core)
