"""Markdown tables and PNG plots of a benchmark run.

    python bench/report.py DIR                 # re-render DIR from DIR/results.json
    python bench/report.py DIR RUN1 RUN2 ...   # merge runs made side by side into DIR
"""

import json
import math
import sys
from pathlib import Path

from libraries import LIBRARIES, is_vantrel


def fmt(value, digits=3):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "–"
    if value == 0:
        return "0"
    magnitude = abs(value)
    if magnitude >= 1e5 or magnitude < 1e-3:
        return f"{value:.{digits - 1}e}"
    return f"{value:.{max(0, digits - 1 - int(math.floor(math.log10(magnitude))))}f}"


def _ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def _measured(row):
    return "fit_s" in row


def _by_dataset(results):
    groups = {}
    for row in results:
        groups.setdefault(row["dataset"], []).append(row)
    return groups


def _machine_section(run):
    m = run["machine"]
    packages = ", ".join(f"{k} {v}" for k, v in m["packages"].items() if v)
    s = run["settings"]
    lines = [
        "## Machine", "",
        f"- CPU: {m['cpu_model']} ({m['cpu_mhz']} MHz, cache {m['cache']}), "
        f"{m['logical_cpus']} logical CPUs, {m['physical_cores'] or '?'} physical cores, "
        f"nproc {m['nproc']}; memory {m['memory_gib']} GiB",
        f"- Linux {m['kernel']}, Python {m['python']}; {packages}",
        f"- commit {m['git_commit']}, run started {m['date']}; load average at start "
        f"{', '.join(f'{x:.2f}' for x in m['load_average_start'])}"
        + (f", at end {', '.join(f'{x:.2f}' for x in m['load_average_end'])}"
           if m.get("load_average_end") else ""),
        f"- every library single-threaded; fit time is the median of {s['repeats']} fits; "
        f"prediction is timed on the held-out rows repeated to at least {s['predict_rows']} rows",
        "",
    ]
    return lines + [f"- note: {n}" for n in run["notes"]] + ([""] if run["notes"] else [])


def _dataset_table(rows):
    first = rows[0]
    ok = [r for r in rows if _measured(r)]
    metric = ok[0]["metric"] if ok else "metric"
    loss = ok[0]["loss"] if ok else "loss"
    classes = f", {first['n_classes']} classes" if first["task"] == "classification" else ""
    lines = [
        f"### {first['dataset']}", "",
        f"{first['task']}, {first['n_train']} training rows, {first['n_test']} held out, "
        f"{first['n_features']} features{classes}", "",
        f"| library | fit s | predict s / 1M rows | {metric} | {loss} | fit peak MiB |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for r in rows:
        if not _measured(r):
            reason = f"error: {r['error']}" if "error" in r else f"skipped: {r['skipped']}"
            lines.append(f"| {r['library']} | {reason} | | | | |")
            continue
        lines.append(f"| {r['library']} | {fmt(r['fit_s'])} | {fmt(r['predict_s_per_million'])} "
                     f"| {fmt(r['metric_value'], 4)} | {fmt(r['loss_value'], 4)} "
                     f"| {fmt(r['peak_mib'])} |")
    lines.append("")
    vantrel = [r for r in ok if is_vantrel(r["library"])]
    peers = [r for r in ok if not is_vantrel(r["library"])]
    if vantrel and peers:
        lines += [
            f"Vantrel / peer, each cell fit time ratio · {metric} ratio · {loss} ratio:", "",
            "| Vantrel mode | " + " | ".join(p["library"] for p in peers) + " |",
            "|---|" + "---:|" * len(peers),
        ]
        for v in vantrel:
            cells = [" · ".join(fmt(_ratio(v[k], p[k]), 3)
                                for k in ("fit_s", "metric_value", "loss_value")) for p in peers]
            lines.append(f"| {v['library'].removeprefix('vantrel-')} | " + " | ".join(cells) + " |")
        lines.append("")
    return lines


def markdown(run):
    lines = ["# Benchmark results", ""] + _machine_section(run)
    lines += ["## Results", "",
              "fit peak MiB: growth of the process's peak resident memory during one fit "
              "(largest over the repeats). Ratios below 1 mean Vantrel is faster (time) or has the "
              "lower value (metric, loss).", ""]
    for rows in _by_dataset(run["results"]).values():
        lines += _dataset_table(rows)
    return "\n".join(lines) + "\n"


def _style(name):
    names = list(LIBRARIES)
    vantrel = [n for n in names if is_vantrel(n)]
    if is_vantrel(name):
        return {"color": f"C{vantrel.index(name)}", "marker": "o", "linestyle": "-"}
    peers = [n for n in names if not is_vantrel(n)]
    return {"color": f"C{len(vantrel) + peers.index(name)}", "marker": "s", "linestyle": "--"}


def _figure_legend(fig, axes):
    """One legend below all panels, each library once, then the layout that leaves room for it."""
    handles = {}
    for ax in axes.flat:
        for handle, label in zip(*ax.get_legend_handles_labels()):
            handles.setdefault(label, handle)
    ncol = min(5, len(handles))
    fig.legend(list(handles.values()), list(handles), loc="lower center", ncol=ncol, fontsize=8)
    rows = -(-len(handles) // ncol) if handles else 0
    fig.tight_layout(rect=(0, (0.3 * rows + 0.15) / fig.get_figheight(), 1, 1))


def plot_fit_time_vs_rows(run, path):
    import matplotlib.pyplot as plt
    synthetic = [r for r in run["results"] if r["dataset"].startswith("synth-") and _measured(r)]
    tasks = [t for t in ("classification", "regression") if any(r["task"] == t for r in synthetic)]
    if not tasks:
        return False
    fig, axes = plt.subplots(1, len(tasks), figsize=(6.5 * len(tasks), 5), squeeze=False)
    for ax, task in zip(axes[0], tasks):
        rows = [r for r in synthetic if r["task"] == task]
        for name in dict.fromkeys(r["library"] for r in rows):
            points = sorted((r["n_train"], r["fit_s"]) for r in rows if r["library"] == name)
            ax.plot(*zip(*points), label=name, **_style(name))
        ax.set(xscale="log", yscale="log", xlabel="training rows", ylabel="fit seconds",
               title=f"synthetic {task}, 20 features")
        ax.grid(True, which="both", alpha=0.3)
    _figure_legend(fig, axes)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def plot_metric_vs_fit_time(run, path):
    import matplotlib.pyplot as plt
    from matplotlib.ticker import NullFormatter
    groups = {k: [r for r in v if _measured(r)] for k, v in _by_dataset(run["results"]).items()}
    groups = {k: v for k, v in groups.items() if v}
    if not groups:
        return False
    cols = min(4, len(groups))
    nrows = -(-len(groups) // cols)
    fig, axes = plt.subplots(nrows, cols, figsize=(4.2 * cols, 3.4 * nrows), squeeze=False)
    for ax, (name, rows) in zip(axes.flat, groups.items()):
        for r in rows:
            style = _style(r["library"])
            ax.scatter(r["fit_s"], r["metric_value"], color=style["color"],
                       marker=style["marker"], label=r["library"])
        ax.set(xscale="log", xlabel="fit seconds", ylabel=rows[0]["metric"], title=name)
        ax.xaxis.set_minor_formatter(NullFormatter())
        ax.grid(True, alpha=0.3)
    for ax in list(axes.flat)[len(groups):]:
        ax.axis("off")
    _figure_legend(fig, axes)
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return True


def merge(runs):
    """One run from runs of different data sets or libraries made at the same time in separate
    processes: the first run's machine record, every note, and a note naming what each process ran."""
    order = list(LIBRARIES)
    datasets = list(dict.fromkeys(r["dataset"] for run in runs for r in run["results"]))
    results = sorted((r for run in runs for r in run["results"]),
                     key=lambda r: (datasets.index(r["dataset"]), order.index(r["library"])))
    notes = list(dict.fromkeys(n for run in runs for n in run["notes"]))
    for k, run in enumerate(runs, 1):
        sets = ", ".join(dict.fromkeys(r["dataset"] for r in run["results"]))
        libs = ", ".join(dict.fromkeys(r["library"] for r in run["results"]))
        load = ", ".join(f"{x:.1f}" for x in run["machine"]["load_average_start"])
        notes.append(f"process {k} of {len(runs)} ran {libs} on {sets} "
                     f"(load average at its start {load})")
    machine = dict(runs[0]["machine"])
    machine["load_average_end"] = max((run["machine"].get("load_average_end") or [0.0] * 3
                                       for run in runs), key=lambda x: x[0])
    settings = dict(runs[0]["settings"])
    settings["repeats"] = min(run["settings"]["repeats"] for run in runs)
    settings["libraries"] = [n for n in order if any(r["library"] == n for r in results)]
    return {"settings": settings, "machine": machine, "notes": notes, "results": results}


def write(run, out):
    import matplotlib
    matplotlib.use("Agg")
    text = markdown(run)
    plots = [("fit_time_vs_rows.png", plot_fit_time_vs_rows, "Fit time against training rows"),
             ("metric_vs_fit_time.png", plot_metric_vs_fit_time, "Held-out metric against fit time")]
    for filename, plot, title in plots:
        if plot(run, out / filename):
            text += f"\n## {title}\n\n![{title}]({filename})\n"
    (out / "results.md").write_text(text)


def main(argv):
    out, sources = Path(argv[0]), [Path(a) for a in argv[1:]]
    if sources:
        run = merge([json.loads((d / "results.json").read_text()) for d in sources])
        out.mkdir(parents=True, exist_ok=True)
        (out / "results.json").write_text(json.dumps(run, indent=1))
    else:
        run = json.loads((out / "results.json").read_text())
    write(run, out)


if __name__ == "__main__":
    main(sys.argv[1:])
