"""The module refuses to load into an interpreter of another minor version."""

import glob
import os
import re
import shutil
import subprocess
import sys

import pytest

import _vantrel_core as vc


def candidate_interpreters():
    """python3.N on the PATH, and every CPython that pyenv manages when pyenv is there."""
    names = [f"python3.{minor}" for minor in range(sys.version_info.minor + 1, 30)]
    paths = [path for path in map(shutil.which, names) if path]
    if shutil.which("pyenv"):
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip()
        if root:
            paths += glob.glob(os.path.join(root, "versions", "3.*", "bin", "python3"))
    return sorted(set(paths))


def newer_interpreters():
    """CPython 3.x interpreters on this machine newer than ours. An older one may fail to
    resolve symbols the module links against before the version check can run."""
    found = {}
    for path in candidate_interpreters():
        if not os.access(path, os.X_OK):
            continue
        try:
            out = subprocess.run(
                [path, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                capture_output=True, text=True, timeout=30,
            ).stdout.strip()
        except (OSError, subprocess.SubprocessError):
            continue
        if re.fullmatch(r"3\.\d+", out) and tuple(map(int, out.split("."))) > sys.version_info[:2]:
            found.setdefault(out, path)
    return sorted(found.items())


INTERPRETERS = newer_interpreters()


@pytest.mark.skipif(not INTERPRETERS, reason="no newer CPython on this machine to load the module into")
def test_other_minor_version_gets_version_mismatch_import_error(tmp_path):
    version, python = INTERPRETERS[0]
    shutil.copy(vc.__file__, tmp_path / "_vantrel_core.so")
    result = subprocess.run(
        [python, "-c", "import _vantrel_core"], cwd=tmp_path, capture_output=True, text=True, timeout=60
    )
    assert result.returncode != 0
    own = f"{sys.version_info.major}.{sys.version_info.minor}"
    expected = (
        f"ImportError: Python version mismatch: module was compiled for Python {own}, "
        f"but the interpreter version is incompatible: {version}"
    )
    assert expected in result.stderr


def test_second_import_returns_the_cached_module():
    import importlib

    cached = sys.modules.pop("_vantrel_core")
    try:
        again = importlib.import_module("_vantrel_core")
        assert again is cached
        assert again.VantrelClassifierCore is cached.VantrelClassifierCore
    finally:
        sys.modules["_vantrel_core"] = cached
