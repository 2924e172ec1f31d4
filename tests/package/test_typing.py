"""Type information of the package as a user meets it: mypy --strict passes on a script that
uses the public API, catches misuse of it, and sees the installed stub of _vantrel_core."""

import importlib.util
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mypy")
if importlib.util.find_spec("vantrel") is None:
    pytest.skip("the vantrel package is not installed, so there is no API to type-check yet",
                allow_module_level=True)

USER_SCRIPT = pathlib.Path(__file__).resolve().parent / "typing" / "user_script.py"


def mypy(tmp_path, target):
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
         "--show-error-codes", "--no-color-output", "--no-error-summary", str(target)],
        capture_output=True, text=True, cwd=tmp_path)
    return result.returncode, result.stdout + result.stderr


def test_user_script_passes_mypy_strict(tmp_path):
    status, output = mypy(tmp_path, USER_SCRIPT)
    assert status == 0, output


def test_user_script_runs(tmp_path):
    result = subprocess.run([sys.executable, str(USER_SCRIPT)], capture_output=True, text=True,
                            cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "VantrelClassifier" in result.stdout and "VantrelRegressor" in result.stdout


# Each line is a misuse that mypy must report on that line, which it can only do when the
# package's types (and the core's stub) are seen rather than taken as Any.
MISUSES = {
    "fit returns the estimator": ("vantrel.VantrelClassifier().fit(X, y).predict_probability(X)", "attr-defined"),
    "a regressor has no probabilities": ("vantrel.VantrelRegressor().predict_proba(X)", "attr-defined"),
    "load takes a path": ("vantrel.load(42)", "arg-type"),
    "n_jobs is an int or None": ("vantrel.VantrelRegressor(n_jobs='all')", "arg-type"),
    "save takes a path": ("vantrel.VantrelRegressor().save(3.5)", "arg-type"),
    "the core's from_bytes takes bytes by position": ("_vantrel_core.VantrelRegressorCore.from_bytes(data=b'')", "call-arg"),
    "the core's predictions are float64": ("text: str = _vantrel_core.VantrelRegressorCore().predict(X)", "assignment"),
}


def test_mypy_reports_each_misuse_on_its_line(tmp_path):
    header = textwrap.dedent("""\
        import numpy as np
        import _vantrel_core
        import vantrel
        X = np.zeros((4, 2))
        y = np.array([0, 1, 0, 1])
        """)
    lines = [code for code, _ in MISUSES.values()]
    script = tmp_path / "misuse.py"
    script.write_text(header + "\n".join(lines) + "\n")
    status, output = mypy(tmp_path, script)
    assert status == 1, output
    first = header.count("\n") + 1
    for number, (case, (_, code)) in enumerate(MISUSES.items(), start=first):
        assert re.search(rf"misuse\.py:{number}: error: .*\[{code}\]", output), (case, output)
