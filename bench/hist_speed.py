"""Fit time and peak memory of the histogram learner beside LightGBM and the exact learner, with
the matched settings of bench/libraries.py (100 trees of depth 3, at least 10 rows a leaf, no
early stopping), one process for the times, a fresh process per peak-memory fit.

    .venv/bin/python bench/hist_speed.py [--rows 10000,100000,1000000] [--repeats 3] [--wide]
"""

import argparse
import json
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import libraries  # noqa: E402


def make_data(rows, features, seed=0, wide=False):
    rng = np.random.default_rng(seed)
    if wide:
        # About 100 one-hot columns from 8 categorical features, plus 4 numeric ones.
        cats = rng.integers(0, 12, size=(rows, 8))
        X = np.concatenate([np.eye(12)[cats[:, j]] for j in range(8)]
                           + [rng.normal(size=(rows, 4))], axis=1)
        logit = (cats[:, 0] % 3 - 1) + 0.5 * (cats[:, 1] % 2) + X[:, -1] - 0.5 * X[:, -2]
    else:
        X = rng.normal(size=(rows, features))
        logit = X[:, 0] - X[:, 1] + 0.5 * X[:, 2] * X[:, 3] + 0.3 * np.sin(3 * X[:, 4])
    y = (logit + rng.logistic(size=rows) > 0).astype(np.int64)
    return np.ascontiguousarray(X), y


def fitter(name, threads):
    """The fit of a library of bench/libraries.py (matched settings) on `threads` threads."""
    return libraries.make(name, "classification", 2, threads).fit


def peak_memory(name, rows, features, threads, wide):
    """Peak resident memory of one fit above the process's memory before it, in MB, in a
    process of its own (Linux: the peak is reset through /proc/self/clear_refs after the data
    is made)."""
    code = f"""
import sys
sys.path.insert(0, 'bench')
import hist_speed as h
X, y = h.make_data({rows}, {features}, wide={wide})
fit = h.fitter({name!r}, {threads})
def status(key):
    for line in open('/proc/self/status'):
        if line.startswith(key):
            return int(line.split()[1])
open('/proc/self/clear_refs', 'w').write('5')
base = status('VmRSS:')
fit(X, y)
print((status('VmHWM:') - base) / 1024)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", default="10000,100000,1000000")
    ap.add_argument("--features", type=int, default=20)
    ap.add_argument("--threads", default="1,4")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--libs", default="lightgbm,vantrel-hist,vantrel-hybrid_sampled")
    ap.add_argument("--wide", action="store_true")
    ap.add_argument("--memory", action="store_true")
    args = ap.parse_args()
    results = []
    for rows in map(int, args.rows.split(",")):
        X, y = make_data(rows, args.features, wide=args.wide)
        for threads in map(int, args.threads.split(",")):
            times = {}
            for name in args.libs.split(","):
                fit = fitter(name, threads)
                runs = []
                for _ in range(args.repeats):
                    t = time.perf_counter()
                    fit(X, y)
                    runs.append(time.perf_counter() - t)
                times[name] = float(np.median(runs))
            row = dict(rows=rows, features=X.shape[1], threads=threads, fit_s=times)
            if args.memory:
                row["peak_mb"] = {name: peak_memory(name, rows, args.features, threads,
                                                    args.wide)
                                  for name in args.libs.split(",")}
            print(json.dumps(row), flush=True)
            results.append(row)
    names = args.libs.split(",")
    if len(set(r["rows"] for r in results)) > 2:
        for name in names:
            for threads in map(int, args.threads.split(",")):
                pts = [(r["rows"], r["fit_s"][name]) for r in results if r["threads"] == threads]
                slope = np.polyfit(np.log([p[0] for p in pts]), np.log([p[1] for p in pts]), 1)[0]
                print(json.dumps(dict(lib=name, threads=threads, log_log_slope=round(slope, 3))))


if __name__ == "__main__":
    main()
