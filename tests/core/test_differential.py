"""The installed module against the baseline build, bit for bit, on random problems.

This is the quick form of the differential harness in tests/differential/; the long form is
`python -m tests.differential` (bench/README.md). The first run builds the baseline (about a
minute); later runs load it from build/baseline/.
"""

import copy
from pathlib import Path

import numpy as np
import pytest

import _vantrel_core
from differential import baseline, compare, problems

# (name, seeds, row counts): many small problems, which reach most code paths cheaply, and a few
# at the sizes where blocked and vectorised code takes over.
QUICK_RUNS = [("small", range(600), (0, 300)), ("mid-size", range(16), (700, 5000))]


@pytest.fixture(scope="module")
def baseline_module():
    try:
        return baseline.load()
    except baseline.BaselineUnavailable as reason:
        pytest.skip(f"no baseline to compare with: {reason}")


@pytest.fixture(scope="module")
def quick_results(baseline_module):
    return {name: [compare.run_problem(seed, window) for seed in seeds]
            for name, seeds, window in QUICK_RUNS}


@pytest.mark.parametrize("name", [run[0] for run in QUICK_RUNS])
def test_new_module_reproduces_the_baseline(quick_results, name):
    results = quick_results[name]
    assert not any(r.difference for r in results), compare.summarise(results)


def test_quick_problems_cover_the_hard_cases(quick_results):
    # Otherwise the agreement above would say little about the paths the speed work changes.
    tags = set().union(*(r.tags for results in quick_results.values() for r in results))
    wanted = {f"mode:{mode}" for mode in problems.SPLIT_MODES} | {
        "task:regression", "task:binary", "task:multiclass", "nan", "inf", "duplicated rows",
        "weights:zeros", "weights:negative", "subsample", "stopped early", "fit refused", "refit"}
    assert wanted <= tags, sorted(wanted - tags)
    sizes = {r.rows for r in quick_results["small"]}
    assert {0, 1, 2, 256} <= sizes
    assert max(r.rows for r in quick_results["mid-size"]) >= 2048


def test_baseline_is_the_recorded_commit_built_apart(baseline_module):
    # Comparing the installed module with itself would pass whatever it computes.
    path = baseline.module_path()
    assert baseline_module.__name__ == "_vantrel_baseline"
    assert path.parent.name.startswith(baseline.BASELINE_COMMIT)
    assert Path(baseline_module.__file__).resolve() == path.resolve()
    assert path.resolve() != Path(_vantrel_core.__file__).resolve()


def _array(*values, dtype=np.float64):
    return ("value", compare._canonical(np.array(values, dtype=dtype)))


def _loss(*values):
    return ("value", compare._canonical(list(values)))


def _raised(kind, message):
    return ("raised", kind, message)


NAN, OTHER_NAN = np.float64(np.nan), np.uint64(0x7FF8000000000001).view(np.float64)
ABOVE_2 = np.nextafter(2.0, 3.0)  # one ulp above 2
# (case, new outcome, baseline outcome, start of the report or None for equal outcomes); an
# outcome of None is a step that did not happen.
OUTCOMES = [
    ("equal arrays with NaN", _array(1.0, NAN), _array(1.0, NAN), None),
    ("negative zero", _array(0.0, -0.0), _array(0.0, 0.0), "output: 1 of 2 elements differ"),
    ("one ulp", _array(1.0, ABOVE_2), _array(1.0, 2.0), "output: 1 of 2 elements differ"),
    ("another NaN", _array(OTHER_NAN), _array(NAN), "output: 1 of 1 elements differ"),
    ("integer width", _array(1, dtype=np.int32), _array(1, dtype=np.int64), "output: new"),
    ("shape", _array(1.0, 2.0), _array(1.0), "output: new"),
    ("equal losses with NaN", _loss(0.5, np.nan), _loss(0.5, np.nan), None),
    ("loss one ulp", _loss(0.5, ABOVE_2), _loss(0.5, 2.0), "output: 1 of 2 elements differ"),
    ("model bytes", ("value", ("bytes", b"ab")), ("value", ("bytes", b"ac")),
     "output: 2 bytes against 2, first difference at offset 1"),
    ("message", _raised("ValueError", "a"), _raised("ValueError", "b"), "output: new"),
    ("exception type", _raised("ValueError", "a"), _raised("RuntimeError", "a"), "output: new"),
    ("raised in one only", _raised("ValueError", "a"), _array(1.0), "output: new"),
    ("step missing in one", None, _array(1.0), "output: new ('missing',)"),
]


@pytest.mark.parametrize("case, new, base, report", OUTCOMES, ids=[o[0] for o in OUTCOMES])
def test_comparison_of_outcomes(case, new, base, report):
    steps = [{"fit": _array(), **({} if outcome is None else {"output": outcome})}
             for outcome in (new, base)]
    found = compare.first_difference(*steps)
    if report is None:
        assert found is None
    else:
        assert found is not None and found.startswith(report), found


def test_a_slightly_moved_target_changes_the_model_first():
    # End to end on one problem: the same fit with one target moved by about a billionth.
    problem = problems.generate(3, (200, 200))
    problem.task, problem.fit_kwargs, problem.prefit = "regression", {}, None
    problem.params.update(n_estimators=2, learning_rate=0.5, max_depth=3, split_mode="hybrid")
    problem.y = np.linspace(-1.0, 1.0, 200)
    moved = copy.deepcopy(problem)
    moved.y[7] += 1e-9
    reference, _ = compare.observe(_vantrel_core, problem)
    found = compare.first_difference(compare.observe(_vantrel_core, moved)[0], reference)
    assert found is not None and found.startswith("to_bytes: "), found
