"""Description of the machine and software a benchmark ran on, so later runs can be compared."""

import datetime
import os
import platform
import subprocess
from importlib import metadata
from pathlib import Path

PACKAGES = ["vantrel", "numpy", "pandas", "scikit-learn", "lightgbm", "xgboost", "ydf", "matplotlib"]


def _cpuinfo():
    entries, current = [], {}
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if not line.strip():
            if current:
                entries.append(current)
            current = {}
            continue
        key, _, value = line.partition(":")
        current[key.strip()] = value.strip()
    if current:
        entries.append(current)
    return entries


def load_average():
    return list(os.getloadavg())


def _git_commit():
    try:
        return subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True, cwd=Path(__file__).parent, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None


def _version(package):
    try:
        return metadata.version(package)
    except metadata.PackageNotFoundError:
        return None


def describe():
    cpus = _cpuinfo()
    first = cpus[0] if cpus else {}
    physical = {(c.get("physical id"), c.get("core id")) for c in cpus if "core id" in c}
    mem_kib = next((int(line.split()[1]) for line in Path("/proc/meminfo").read_text().splitlines()
                    if line.startswith("MemTotal:")), None)
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "cpu_model": first.get("model name"),
        "cpu_mhz": first.get("cpu MHz"),
        "cache": first.get("cache size"),
        "logical_cpus": len(cpus),
        "physical_cores": len(physical) or None,
        "nproc": len(os.sched_getaffinity(0)),
        "memory_gib": round(mem_kib / 2 ** 20, 1) if mem_kib else None,
        "kernel": platform.release(),
        "python": platform.python_version(),
        "packages": {p: _version(p) for p in PACKAGES},
        "git_commit": _git_commit(),
        "load_average_start": load_average(),
    }
