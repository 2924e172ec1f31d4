"""Fit and prediction time against the thread count: Vantrel through its package (n_jobs) and the
peers with their own thread settings, on the synthetic 20-feature sets, in one process.

    .venv/bin/python bench/scaling.py                          # 100k and 1m rows, 1 2 4 8 all
    .venv/bin/python bench/scaling.py --rows 100k --threads 1,2,4,8 --repeats 1
    .venv/bin/python bench/scaling.py --rows 1m --libs vantrel,lightgbm --tasks clf

Every library trains 100 trees of depth 3 with the matched settings of bench/libraries.py;
Vantrel uses the package's defaults (hybrid_sampled) with early stopping off. OpenMP pools
(scikit-learn, LightGBM, XGBoost) are limited to the thread count with threadpoolctl as well.
Results go to --out (bench/results/scaling): results.json, results.md and scaling.png. A run
replaces the entries it measures and keeps the others, so sizes or libraries can be run one
after the other (or again) and the table and plot show them all.
"""

import argparse
import json
import os
import statistics
import sys
import time
from pathlib import Path

from threadpoolctl import threadpool_limits

sys.path.insert(0, str(Path(__file__).resolve().parent))

import datasets  # noqa: E402
import libraries  # noqa: E402
import machine  # noqa: E402
import measure  # noqa: E402

PREDICT_ROWS = 100_000
TASKS = {"clf": "classification", "reg": "regression"}
CPUS = len(os.sched_getaffinity(0))


class VantrelPackage(libraries.Adapter):
    def estimator_classes(self):
        from vantrel import VantrelClassifier, VantrelRegressor
        return VantrelClassifier, VantrelRegressor

    def params(self):
        return dict(early_stopping=False, random_state=0, n_jobs=self.threads)


LIBRARIES = {"vantrel": VantrelPackage, "lightgbm": libraries.LightGBM,
             "xgboost-hist": libraries.LIBRARIES["xgboost-hist"][0],
             "sklearn-hist": libraries.SklearnHist,
             "ydf-axis": libraries.LIBRARIES["ydf-axis"][0]}


def _thread_counts(text):
    counts = [CPUS if t.strip() == "all" else int(t) for t in text.split(",")]
    return sorted(set(counts))


def measure_one(name, ds, threads, repeats):
    adapter = LIBRARIES[name](ds.task, ds.n_classes, threads)
    X_train = adapter.prepare(ds.X_train)
    batch = measure.prediction_batch(ds.X_test, PREDICT_ROWS)
    X_predict = adapter.prepare(batch)
    with threadpool_limits(limits=threads, user_api="openmp"):
        fits = [measure.timed_fit(adapter, X_train, ds.y_train)[0] for _ in range(repeats)]
        predict_s = measure.timed_predict(adapter, X_predict, repeats)
    return {"dataset": ds.name, "library": name, "threads": threads,
            "fit_s": statistics.median(fits), "fits_s": fits,
            "predict_s_per_1m": predict_s * 1e6 / batch.shape[0]}


def _key(row):
    return row["dataset"], row["library"], row["threads"]


def _load(path):
    return json.loads(path.read_text()) if path.exists() else {"runs": [], "results": []}


def _speedups(results):
    """Each row's speed-up over the same library's one-thread time on the same data."""
    single = {(r["dataset"], r["library"]): r for r in results if r["threads"] == 1}
    for r in results:
        base = single.get((r["dataset"], r["library"]))
        r["fit_speedup"] = base["fit_s"] / r["fit_s"] if base else None
        r["predict_speedup"] = (base["predict_s_per_1m"] / r["predict_s_per_1m"]
                                if base else None)


def _fmt(value, digits=3):
    return "–" if value is None else f"{value:.{digits}g}"


def markdown(data):
    results = data["results"]
    lines = ["# Scaling with the thread count", "",
             "100 trees of depth 3, matched settings (bench/libraries.py); Vantrel through the "
             "package, default parameters, early stopping off. Fit: median seconds; prediction: "
             f"median seconds per million rows (held-out rows repeated to {PREDICT_ROWS:,}); "
             "speed-up: over the same library's one-thread time in the same file.", ""]
    for run in data["runs"]:
        m = run["machine"]
        lines.append(f"- {run['measured']}: {m['cpu_model']}, nproc {m['nproc']}, commit "
                     f"{m['git_commit']}, {m['date']}, load average "
                     f"{', '.join(f'{x:.1f}' for x in m['load_average_start'])} at start, "
                     f"{', '.join(f'{x:.1f}' for x in run['load_average_end'])} at end")
    for dataset in sorted({r["dataset"] for r in results}, key=_dataset_order):
        rows = [r for r in results if r["dataset"] == dataset]
        counts = sorted({r["threads"] for r in rows})
        lines += ["", f"## {dataset}", "",
                  "| library | " + " | ".join(f"fit s ({t})" for t in counts) + " | "
                  + " | ".join(f"predict s/1M ({t})" for t in counts) + " |",
                  "|---|" + "---:|" * (2 * len(counts))]
        for name in LIBRARIES:
            by_threads = {r["threads"]: r for r in rows if r["library"] == name}
            if not by_threads:
                continue
            cells = [_cell(by_threads.get(t), field) for field in ("fit", "predict")
                     for t in counts]
            lines.append(f"| {name} | " + " | ".join(cells) + " |")
        lines += _ratios(rows, counts)
    return "\n".join(lines) + "\n"


def _cell(row, field):
    """Seconds, with the speed-up over one thread beside them."""
    if row is None:
        return "–"
    seconds = row["fit_s" if field == "fit" else "predict_s_per_1m"]
    speedup = row[f"{field}_speedup"]
    if speedup is None or row["threads"] == 1:
        return _fmt(seconds)
    return f"{_fmt(seconds)} (×{_fmt(speedup, 2)})"


def _ratios(rows, counts):
    """Vantrel's time over each peer's at the same thread count."""
    own = {r["threads"]: r for r in rows if r["library"] == "vantrel"}
    if not own:
        return []
    lines = ["", "Vantrel / peer at the same thread count (fit · prediction):", "",
             "| peer | " + " | ".join(str(t) for t in counts) + " |",
             "|---|" + "---:|" * len(counts)]
    for name in list(LIBRARIES)[1:]:
        peer = {r["threads"]: r for r in rows if r["library"] == name}
        if not peer:
            continue
        cells = [f"{_fmt(own[t]['fit_s'] / peer[t]['fit_s'])} · "
                 f"{_fmt(own[t]['predict_s_per_1m'] / peer[t]['predict_s_per_1m'])}"
                 if t in own and t in peer else "–" for t in counts]
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    return lines


def _dataset_order(name):
    size = name.rsplit("-", 1)[1]
    return datasets.SYNTHETIC_SIZES.get(size, 0), name


def plot(data, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    results = data["results"]
    names = sorted({r["dataset"] for r in results}, key=_dataset_order)
    panels = [("fit_s", "fit seconds", True), ("fit_speedup", "fit speed-up", False),
              ("predict_s_per_1m", "predict s / 1M rows", True),
              ("predict_speedup", "predict speed-up", False)]
    fig, axes = plt.subplots(len(names), len(panels), figsize=(4.2 * len(panels),
                                                                3.3 * len(names)), squeeze=False)
    for row, dataset in zip(axes, names):
        counts = sorted({r["threads"] for r in results if r["dataset"] == dataset})
        for ax, (field, label, log) in zip(row, panels):
            for name in LIBRARIES:
                points = sorted((r["threads"], r[field]) for r in results
                                if r["dataset"] == dataset and r["library"] == name
                                and r[field] is not None)
                if points:
                    ax.plot(*zip(*points), marker="o", label=name,
                            linewidth=2.5 if name == "vantrel" else 1.2)
            if not log:
                ax.plot(counts, counts, color="grey", linestyle=":", linewidth=1, label="ideal")
            ax.set_xscale("log", base=2)
            ax.set_xticks(counts, [str(t) for t in counts])
            if log:
                ax.set_yscale("log")
            ax.set_title(f"{dataset}: {label}", fontsize=9)
            ax.set_xlabel("threads")
            ax.grid(True, alpha=0.3)
    axes[0][0].legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def write(data, out):
    _speedups(data["results"])
    data["results"].sort(key=lambda r: (_dataset_order(r["dataset"]),
                                        list(LIBRARIES).index(r["library"]), r["threads"]))
    (out / "results.json").write_text(json.dumps(data, indent=1) + "\n")
    (out / "results.md").write_text(markdown(data))
    plot(data, out / "scaling.png")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="100k,1m",
                        help=f"sizes among {', '.join(datasets.SYNTHETIC_SIZES)}")
    parser.add_argument("--tasks", default="clf,reg", help="clf, reg or both")
    parser.add_argument("--threads", default="1,2,4,8,all", help='counts; "all" is every CPU')
    parser.add_argument("--libs", default=",".join(LIBRARIES),
                        help=f"among {', '.join(LIBRARIES)}")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--out", type=Path,
                        default=Path(__file__).resolve().parent / "results" / "scaling")
    parser.add_argument("--report-only", action="store_true",
                        help="re-render the table and plot from results.json")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    data = _load(args.out / "results.json")
    if args.report_only:
        write(data, args.out)
        return
    names = [n.strip() for n in args.libs.split(",")]
    unknown = set(names) - set(LIBRARIES)
    if unknown:
        raise SystemExit(f"unknown libraries {sorted(unknown)}; known: {', '.join(LIBRARIES)}")
    counts = _thread_counts(args.threads)
    for size in args.rows.split(","):
        for task in args.tasks.split(","):
            ds = datasets.synthetic(TASKS[task], size, datasets.SYNTHETIC_SIZES[size])
            info = machine.describe()
            for name in names:
                for threads in counts:
                    start = time.perf_counter()
                    row = measure_one(name, ds, threads, args.repeats)
                    print(f"{ds.name} {name} {threads} threads: fit {row['fit_s']:.3g} s, "
                          f"predict {row['predict_s_per_1m']:.3g} s/1M rows "
                          f"({time.perf_counter() - start:.0f} s)", file=sys.stderr, flush=True)
                    data["results"] = [r for r in data["results"] if _key(r) != _key(row)]
                    data["results"].append(row)
                    # Written after each measurement, so that an interrupted run keeps its rows.
                    write(data, args.out)
            data["runs"].append({"measured": f"{ds.name}: {', '.join(names)} at "
                                 f"{', '.join(map(str, counts))} threads", "machine": info,
                                 "load_average_end": machine.load_average()})
            write(data, args.out)


if __name__ == "__main__":
    main()
