"""Benchmark Vantrel against its peer libraries on the same data, in one process.

    python bench/run.py                 # full run: every data set, every library, 3 repeats
    python bench/run.py --quick         # small sizes, one repeat: a smoke run of the harness
    python bench/run.py --libs vantrel,lightgbm --datasets higgs,synth-clf-100k

Writes results.json, results.md, machine.md and the PNG plots to --out (bench/out by default).
"""

import os

# Every library runs single-threaded; OpenMP and BLAS pools read these at import.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse
import json
import statistics
import sys
import time
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import datasets  # noqa: E402
import libraries  # noqa: E402
import machine  # noqa: E402
import measure  # noqa: E402
import report  # noqa: E402

PREDICT_ROWS = 100_000
QUICK_PREDICT_ROWS = 10_000


class Progress:
    """One status line, rewritten in place on a terminal and printed line by line otherwise."""

    def __init__(self, total):
        self.total = total
        self.done = 0
        self.start = time.monotonic()
        self.tty = sys.stderr.isatty()

    def show(self, text):
        elapsed = int(time.monotonic() - self.start)
        line = (f"[{self.done:>3}/{self.total}] {elapsed // 60:>3}m{elapsed % 60:02d}s  {text}")
        if self.tty:
            sys.stderr.write("\r\033[K" + line)
        else:
            sys.stderr.write(line + "\n")
        sys.stderr.flush()

    def note(self, text):
        sys.stderr.write(("\r\033[K" if self.tty else "") + text + "\n")
        sys.stderr.flush()


class FitBudget:
    """Skips a library on a data set when one fit is estimated to take longer than `seconds`.

    The estimate scales the seconds per unit of work (training rows x features x trees per
    iteration) that the library took on the largest data set it has fitted so far in this run, so
    it is rough; its purpose is to keep one very slow peer from taking hours.
    """

    def __init__(self, seconds):
        self.seconds = seconds
        self.largest = {}  # library -> (units, seconds per unit)

    @staticmethod
    def units(ds):
        return ds.n_train * ds.X_train.shape[1] * (ds.n_classes if ds.n_classes > 2 else 1)

    def excess(self, name, ds):
        """The estimated seconds of one fit when they exceed the budget, else None."""
        _, rate = self.largest.get(name, (0, 0.0))
        estimate = rate * self.units(ds)
        return estimate if 0 < self.seconds < estimate else None

    def record(self, name, ds, seconds):
        units = self.units(ds)
        if units >= self.largest.get(name, (0, 0.0))[0]:
            self.largest[name] = (units, seconds / max(units, 1))


def bench_one(name, ds, repeats, predict_rows, progress):
    adapter = libraries.make(name, ds.task, ds.n_classes)
    X_train = adapter.prepare(ds.X_train)
    fit_times, peaks = [], []
    for r in range(repeats):
        progress.show(f"{ds.name} ({ds.n_train} rows)  {name}  fit {r + 1}/{repeats}")
        seconds, peak = measure.timed_fit(adapter, X_train, ds.y_train)
        fit_times.append(seconds)
        peaks.append(peak)
    progress.show(f"{ds.name} ({ds.n_train} rows)  {name}  predict")
    batch = measure.prediction_batch(ds.X_test, predict_rows)
    predict_s = measure.timed_predict(adapter, adapter.prepare(batch), repeats)
    out = adapter.predict(adapter.prepare(ds.X_test))
    metric, value, loss, loss_value = measure.held_out_metrics(ds.task, ds.y_test, out)
    return {
        "fit_s": statistics.median(fit_times),
        "fit_s_all": fit_times,
        "predict_s_per_million": predict_s / batch.shape[0] * 1e6,
        "metric": metric, "metric_value": value,
        "loss": loss, "loss_value": loss_value,
        "peak_mib": None if None in peaks else max(peaks),
    }


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="small synthetic sizes, real training sets capped at "
                             f"{datasets.QUICK_MAX_TRAIN_ROWS} rows, one repeat")
    parser.add_argument("--libs", default="",
                        help="comma-separated libraries or prefixes (vantrel, xgboost, ydf-oblique, "
                             f"...); default all of: {', '.join(libraries.LIBRARIES)}")
    parser.add_argument("--datasets", default="",
                        help="comma-separated data set names; default all")
    parser.add_argument("--repeats", type=int, default=None,
                        help="fits per library and data set (default 3, or 1 with --quick)")
    parser.add_argument("--fit-budget", type=float, default=None,
                        help="skip a library on a data set when one fit is estimated to exceed "
                             "this many seconds (default 120, or 10 with --quick; 0 for no limit)")
    parser.add_argument("--data-dir", type=Path, default=None,
                        help="folder of the real data (default: $VANTREL_DATA, else the "
                             "repository's data/)")
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "out")
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    repeats = args.repeats or (1 if args.quick else 3)
    budget_s = args.fit_budget if args.fit_budget is not None else (10.0 if args.quick else 120.0)
    budget = FitBudget(budget_s)
    names, notes = libraries.select(args.libs)
    factories, data_notes = datasets.dataset_factories(args.quick,
                                                       datasets.datafiles.folder(args.data_dir))
    notes += data_notes
    if args.datasets:
        wanted = {n.strip() for n in args.datasets.split(",") if n.strip()}
        unknown = wanted - {n for n, _ in factories}
        if unknown:
            raise SystemExit(f"unknown data sets: {', '.join(sorted(unknown))}; known: "
                             f"{', '.join(n for n, _ in factories)}")
        factories = [(n, f) for n, f in factories if n in wanted]

    args.out.mkdir(parents=True, exist_ok=True)
    progress = Progress(len(factories) * len(names))
    for text in notes:
        progress.note("note: " + text)
    run = {"settings": {"quick": args.quick, "repeats": repeats, "libraries": names,
                        "fit_budget_s": budget_s,
                        "predict_rows": QUICK_PREDICT_ROWS if args.quick else PREDICT_ROWS},
           "machine": machine.describe(), "notes": notes, "results": []}
    for ds_name, load in factories:
        progress.show(f"loading {ds_name}")
        ds = load()
        shape = {"dataset": ds.name, "task": ds.task, "n_train": ds.n_train,
                 "n_test": ds.X_test.shape[0], "n_features": ds.X_train.shape[1],
                 "n_classes": ds.n_classes}
        for name in names:
            estimate = budget.excess(name, ds)
            if estimate is not None:
                row = {"skipped": f"estimated fit {estimate:.0f} s exceeds the {budget_s:.0f} s budget"}
                progress.note(f"note: {name} on {ds.name}: {row['skipped']}")
            else:
                row = run_guarded(name, ds, repeats, run["settings"]["predict_rows"], progress)
                if "fit_s" in row:
                    budget.record(name, ds, row["fit_s"])
            run["results"].append({**shape, "library": name, **row})
            progress.done += 1
            (args.out / "results.json").write_text(json.dumps(run, indent=1))
    run["machine"]["load_average_end"] = machine.load_average()
    (args.out / "results.json").write_text(json.dumps(run, indent=1))
    progress.show("writing the report")
    report.write(run, args.out)
    progress.note(f"done: {args.out / 'results.md'}")


def run_guarded(name, ds, repeats, predict_rows, progress):
    try:
        return bench_one(name, ds, repeats, predict_rows, progress)
    except Exception as exc:  # one failing library must not end the run
        progress.note(f"error: {name} on {ds.name}: {exc!r}")
        traceback.print_exc(file=sys.stderr)
        return {"error": repr(exc)}


if __name__ == "__main__":
    main()
