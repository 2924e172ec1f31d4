"""Golden outputs: every fixed fit reproduces its stored model bytes and predictions exactly.

A failure here means a change altered trained models or predictions. If that was intended,
regenerate the digests with `python tests/core/golden_cases.py` (see that file) and say so in the
commit.
"""

import numpy as np
import pytest

from golden_cases import cases_with_data, digests, fit_case, load_golden

CASES = {name: rest for name, *rest in cases_with_data()}
GOLDEN = load_golden()


@pytest.mark.parametrize("name", list(CASES))
def test_fit_reproduces_stored_digests(name):
    cls, data, params, options = CASES[name]
    est, X_test = fit_case(cls, data, params, options)
    assert digests(est, X_test) == GOLDEN[name]


def test_stored_digests_cover_exactly_the_cases():
    assert sorted(GOLDEN) == sorted(CASES)


@pytest.mark.parametrize("name", [n for n, c in CASES.items() if c[3].get("stop")])
def test_early_stopping_cases_stop_early(name):
    # Otherwise the case would pin nothing about stopping and truncation.
    cls, data, params, options = CASES[name]
    est, _ = fit_case(cls, data, params, options)
    assert 0 < est.best_iteration < len(est.validation_loss) < params["n_estimators"]


@pytest.mark.parametrize("name", [n for n in CASES if "nan-ties" in n])
def test_nan_cases_have_missing_and_tied_values(name):
    X, _, _, _, X_test, _ = CASES[name][1]
    assert np.isnan(X).any() and np.isnan(X_test).any()
    column = X[:, 0][~np.isnan(X[:, 0])]
    assert len(np.unique(column)) < len(column) // 4
