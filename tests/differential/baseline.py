"""The baseline module: the tree at the `exact-baseline` commit, built as `_vantrel_baseline`.

The extracted copy gets its module name (the one token in PYBIND11_MODULE and the CMake target,
whose name pybind11 uses for the file) rewritten, so that both modules load into one process.
Its calls of the C library's exp and log are routed to today's portable kernels (the header
copied into the tree): the baseline used the C library's, whose last bits differ between CPUs
and from the kernels, and the harness is to compare the learners' logic, not the libms.
The build is cached under build/baseline/, keyed by the commit, the interpreter's ABI tag, this
file (the recipe) and the kernels' header.
"""

import fcntl
import hashlib
import importlib.util
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
from contextlib import contextmanager
from functools import lru_cache
from pathlib import Path

BASELINE_TAG = "exact-baseline"
# The commit the tag marks; used when the tag did not travel with the clone.
BASELINE_COMMIT = "3dd77a1994bccad4aaab70c99359f3f7987faaa7"
MODULE_NAME = "_vantrel_baseline"
NEW_MODULE_NAME = "_vantrel_core"
REPO = Path(__file__).resolve().parents[2]
ELEMENTARY = Path("src") / "core" / "kernels" / "elementary.h"
CACHE = REPO / "build" / "baseline"


class BaselineUnavailable(RuntimeError):
    """This checkout cannot provide the baseline sources (no git, or the commit is missing)."""


def _git(*args, **kwargs):
    return subprocess.run(["git", "-C", str(REPO), *args], capture_output=True, **kwargs)


def baseline_commit():
    """The full hash of the baseline commit, checked against the tag when the tag exists."""
    if shutil.which("git") is None:
        raise BaselineUnavailable("git is not installed")
    checkout = _git("rev-parse", "--git-dir", text=True)
    if checkout.returncode != 0:
        raise BaselineUnavailable(f"git cannot read {REPO}: {checkout.stderr.strip()}")
    tagged = _git("rev-parse", "--verify", "--quiet", f"{BASELINE_TAG}^{{commit}}", text=True)
    if tagged.returncode == 0 and tagged.stdout.strip() != BASELINE_COMMIT:
        # A moved tag would silently change what the new module is held to.
        raise RuntimeError(f"tag {BASELINE_TAG} is at {tagged.stdout.strip()}, the harness expects "
                           f"{BASELINE_COMMIT}; update BASELINE_COMMIT together with the tag")
    if _git("cat-file", "-e", f"{BASELINE_COMMIT}^{{commit}}").returncode != 0:
        raise BaselineUnavailable(f"commit {BASELINE_COMMIT[:12]} (tag {BASELINE_TAG}) is not in "
                                  "this clone; a shallow clone needs `git fetch --unshallow`")
    return BASELINE_COMMIT


def _replace(path, pattern, replacement):
    text, count = re.subn(pattern, replacement, path.read_text())
    if count == 0:
        raise RuntimeError(f"{path.name} of the baseline has no {pattern!r} to rename")
    path.write_text(text)


def _extract(commit, source):
    archive = _git("archive", "--format=tar", commit, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
        tar.extractall(source, filter="data")
    _replace(source / "src" / "bindings" / "module.cpp",
             rf"PYBIND11_MODULE\({NEW_MODULE_NAME},", f"PYBIND11_MODULE({MODULE_NAME},")
    cmake = source / "CMakeLists.txt"
    _replace(cmake, rf"(?<![\w]){NEW_MODULE_NAME}(?![\w])", MODULE_NAME)
    # Both modules bind the same C++ types; pybind11 keys its type registry on this name, so the
    # baseline gets a registry of its own, as a module from another compiler would.
    with open(cmake, "a") as out:
        out.write(f'target_compile_definitions({MODULE_NAME} PRIVATE '
                  f'PYBIND11_COMPILER_TYPE="_{MODULE_NAME}")\n')
    _use_portable_elementary(source)


def _use_portable_elementary(source):
    """std::exp and std::log of the baseline's sources become today's portable_exp and log."""
    (source / ELEMENTARY).parent.mkdir(parents=True, exist_ok=True)
    shutil.copy2(REPO / ELEMENTARY, source / ELEMENTARY)
    routed = 0
    for path in sorted((source / "src").rglob("*")):
        if path.suffix not in (".cpp", ".h") or path == source / ELEMENTARY:
            continue
        text = path.read_text()
        if not re.search(r"std::(exp|log)\(", text):
            continue
        text = re.sub(r"std::(exp|log)\(", r"vantrel::portable_\1(", text)
        # Every file that calls them includes <cmath>; the kernels' header goes beside it.
        include = f'#include "{ELEMENTARY.relative_to("src").as_posix()}"'
        text, count = re.subn(r"#include <cmath>\n", f"#include <cmath>\n{include}\n", text,
                              count=1)
        if count == 0:
            raise RuntimeError(f"{path.name} of the baseline calls exp or log without <cmath>")
        path.write_text(text)
        routed += 1
    if routed == 0:
        raise RuntimeError("the baseline has no exp or log to route to the portable kernels")


def _run(command, log):
    log.write(("$ " + " ".join(command) + "\n").encode())
    log.flush()
    if subprocess.run(command, stdout=log, stderr=subprocess.STDOUT).returncode != 0:
        raise RuntimeError(f"baseline build failed: {' '.join(command)}; see {log.name}")


def _build(commit, folder, target):
    import pybind11

    source, binary = folder / "source", folder / "cmake"
    for stale in (source, binary):  # left by an interrupted build
        shutil.rmtree(stale, ignore_errors=True)
    source.mkdir(parents=True)
    _extract(commit, source)
    with open(folder / "build.log", "wb") as log:
        _run(["cmake", "-S", str(source), "-B", str(binary), "-DCMAKE_BUILD_TYPE=Release",
              f"-DPython_EXECUTABLE={sys.executable}",
              f"-Dpybind11_DIR={pybind11.get_cmake_dir()}"], log)
        _run(["cmake", "--build", str(binary), "--target", MODULE_NAME, "-j", str(os.cpu_count())],
             log)
    built = binary / target.name
    if not built.exists():
        raise RuntimeError(f"the baseline build made no {target.name}; see {folder / 'build.log'}")
    # Copied last, so that a present module always means a finished build.
    shutil.copy2(built, target.with_suffix(".tmp"))
    os.replace(target.with_suffix(".tmp"), target)


@contextmanager
def _locked(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w") as handle:
        fcntl.flock(handle, fcntl.LOCK_EX)
        yield


def module_path():
    """The built baseline module, building it first if this commit and interpreter have none."""
    commit = baseline_commit()
    recipe = hashlib.sha256(Path(__file__).read_bytes() + (REPO / ELEMENTARY).read_bytes())
    recipe = recipe.hexdigest()[:8]
    folder = CACHE / f"{commit}-{sys.implementation.cache_tag}-{recipe}"
    target = folder / (MODULE_NAME + sysconfig.get_config_var("EXT_SUFFIX"))
    if not target.exists():
        with _locked(CACHE / f"{folder.name}.lock"):  # concurrent runs build it once
            if not target.exists():
                _build(commit, folder, target)
    return target


@lru_cache(maxsize=None)
def load():
    """The baseline module, loaded from its cached build."""
    path = module_path()
    found = importlib.util.spec_from_file_location(MODULE_NAME, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    sys.modules[MODULE_NAME] = module
    return module
