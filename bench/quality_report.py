"""Markdown tables of a quality run (bench/quality.py).

    python bench/quality_report.py DIR                  # re-render DIR/results.md
    python bench/quality_report.py DIR RUN1 RUN2 ...    # merge runs of other candidates into DIR

A comparison is paired: the fold-by-fold differences of the loss (log-loss or RMSE) between two
libraries, a win or a loss when their mean is more than one standard error of the mean away
from zero, a tie otherwise. A run with repeated cross-validation takes the mean over all its
folds and the standard error of the repeats' means (folds of one repeat share their data, so
their spread would understate it).
"""

import json
import math
import sys
from pathlib import Path

from report import fmt

# The loss that decides, and the score shown beside it, per task.
METRICS = {"classification": ("log_loss", "accuracy"), "regression": ("rmse", "r2")}
LABELS = {"log_loss": "log-loss", "accuracy": "accuracy", "rmse": "RMSE", "r2": "R²"}


def mean_se(values):
    mean = sum(values) / len(values)
    if len(values) < 2:
        return mean, 0.0
    variance = sum((v - mean) ** 2 for v in values) / (len(values) - 1)
    return mean, math.sqrt(variance / len(values))


def spread(folds, value):
    """Mean of value(fold) over the folds and its standard error: over the folds, or over the
    repeats' means when the folds come from more than one repeat."""
    repeats = {}
    for fold in folds:
        repeats.setdefault(fold.get("repeat", 0), []).append(value(fold))
    if len(repeats) < 2:
        return mean_se([value(f) for f in folds])
    mean = sum(value(f) for f in folds) / len(folds)
    return mean, mean_se([mean_se(v)[0] for v in repeats.values()])[1]


def _verdict(mean, se):
    if mean < -se:
        return "W"
    return "L" if mean > se else "T"


def paired(folds, other, loss):
    """The folds of `folds` with the loss difference against `other` (same folds) as "d"."""
    return [{"repeat": a.get("repeat", 0), "d": a[loss] - b[loss]} for a, b in zip(folds, other)]


def outcome(folds, other, loss):
    """"W", "T" or "L" of `folds` against `other` (same folds) by the paired loss difference."""
    return _verdict(*spread(paired(folds, other, loss), lambda f: f["d"]))


def repeat_outcomes(folds, other, loss):
    """The outcome of each repeat's cross-validation alone."""
    by_repeat = {}
    for fold in paired(folds, other, loss):
        by_repeat.setdefault(fold["repeat"], []).append(fold["d"])
    return [_verdict(*mean_se(d)) for d in by_repeat.values()]


def best_peer(by_library, peers, loss):
    present = [p for p in peers if p in by_library]
    if not present:
        return None
    return min(present, key=lambda p: mean_se([f[loss] for f in by_library[p]])[0])


def _cell(folds, metric):
    mean, se = spread(folds, lambda f: f[metric])
    return f"{fmt(mean)} ± {fmt(se, 2)}"


def _tally(marks):
    return f"{marks.count('W')} / {marks.count('T')} / {marks.count('L')}"


def _label(library):
    return library.partition(":")[2] if library.startswith("vantrel:") else library


def summary(run, sets, libraries, peers):
    """Win / tie / loss of every candidate against every peer, the best peer and the first
    candidate, over the data sets `sets`."""
    candidates = [lib for lib in libraries if lib.startswith("vantrel:")]
    columns = [p for p in peers if p in libraries]
    against = [*columns, "best peer"] + ([candidates[0]] if len(candidates) > 1 else [])
    lines = ["| candidate | " + " | ".join(f"vs {_label(a)}" for a in against) + " |",
             "|---" * (len(against) + 1) + "|"]
    for candidate in candidates:
        marks = {a: [] for a in against}
        for name, task in sets:
            by_library = run[name]
            loss = METRICS[task][0]
            for other in against:
                ref = best_peer(by_library, columns, loss) if other == "best peer" else other
                if ref is not None and ref != candidate:
                    marks[other].append(outcome(by_library[candidate], by_library[ref], loss))
        lines.append(f"| {_label(candidate)} | "
                     + " | ".join(_tally(marks[a]) if marks[a] else "–" for a in against) + " |")
    return lines


def metric_table(run, sets, libraries, peers, which):
    """Mean ± standard error per data set and library of the loss (which=0) or the score
    (which=1); a candidate's loss carries its outcome against the best peer."""
    lines = ["| data set | metric | " + " | ".join(_label(lib) for lib in libraries) + " |",
             "|---" * (len(libraries) + 2) + "|"]
    for name, task in sets:
        by_library = run[name]
        metric = METRICS[task][which]
        loss = METRICS[task][0]
        best = best_peer(by_library, peers, loss)
        cells = []
        for lib in libraries:
            cell = _cell(by_library[lib], metric)
            if which == 0 and lib.startswith("vantrel:") and best is not None:
                cell += f" ({outcome(by_library[lib], by_library[best], loss)})"
            cells.append(cell)
        lines.append(f"| {name} | {LABELS[metric]} | " + " | ".join(cells) + " |")
    return lines


def pair_table(run, sets, first, candidate):
    """Per data set, `candidate` against `first` on the same folds: both losses, the paired
    difference with its standard error and relative size, the outcome, and with repeats the
    outcomes of each repeat's cross-validation alone."""
    lines = [f"| data set | metric | {_label(first)} | {_label(candidate)} | difference ± SE "
             "| relative | outcome | repeats W / T / L |", "|---" * 8 + "|"]
    marks = []
    for name, task in sets:
        a, b = run[name][candidate], run[name][first]
        loss = METRICS[task][0]
        mean, se = spread(paired(a, b, loss), lambda f: f["d"])
        base = spread(b, lambda f: f[loss])[0]
        marks.append(_verdict(mean, se))
        lines.append(f"| {name} | {LABELS[loss]} | {_cell(b, loss)} | {_cell(a, loss)} | "
                     f"{mean:+.3g} ± {se:.2g} | {100 * mean / base:+.2f}% | {marks[-1]} | "
                     f"{_tally(repeat_outcomes(a, b, loss))} |")
    lines += ["", f"{_label(candidate)} against {_label(first)}: {_tally(marks)}"]
    return lines


def time_table(run, sets, libraries):
    lines = ["| data set | " + " | ".join(_label(lib) for lib in libraries) + " |",
             "|---" * (len(libraries) + 1) + "|"]
    for name, _ in sets:
        cells = [fmt(sorted(f["fit_s"] for f in run[name][lib])[len(run[name][lib]) // 2])
                 for lib in libraries]
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    return lines


def render(record):
    s, m = record["settings"], record["machine"]
    libraries = s["libraries"]
    peers = [lib for lib in libraries if not lib.startswith("vantrel:")]
    packages = ", ".join(f"{k} {v}" for k, v in m["packages"].items() if v)
    repeats = s.get("repeats", 1)
    folds = (f"{s['folds']} folds (seed {s['fold_seed']})" if repeats == 1 else
             f"{s['folds']} folds repeated {repeats} times (fold seeds and library seeds "
             f"{s['fold_seed']} to {s['fold_seed'] + repeats - 1})")
    lines = ["# Quality: 5-fold cross-validation of default settings", "",
             f"- {folds}, the same for every library; text "
             f"columns {'one-hot encoded' if s['text'] == 'onehot' else 'as pandas categories'}; "
             f"the missing run removes {s['missing_fraction']:.0%} of the feature values at "
             f"random (seed {s['missing_seed']})",
             f"- every fit on one thread, {s['jobs']} worker processes, {s['seconds']:.0f} s in all",
             f"- {m['cpu_model']}, {m['logical_cpus']} logical CPUs; Python {m['python']}; "
             f"{packages}; commit {m['git_commit']}, {m['date']}; load average "
             f"{m['load_average_start'][0]:.1f} at start, {m['load_average_end'][0]:.1f} at end",
             "- candidates: " + "; ".join(f"`{name}` {settings or 'the package defaults'}"
                                          for name, settings in s["candidates"].items()),
             "- W / T / L: the paired fold-by-fold difference of the loss (log-loss, RMSE) is "
             "more than one standard error below / within / above zero", ""]
    lines += [f"note: {n}" for n in record["notes"]]
    for run_name, run in record["results"].items():
        tasks = {name: record["datasets"][name] for name in run}
        real = [(n, d["task"]) for n, d in tasks.items() if not d["synthetic"]]
        synthetic = [(n, d["task"]) for n, d in tasks.items() if d["synthetic"]]
        lines += [f"## {run_name.capitalize()} data", "",
                  f"Win / tie / loss over the {len(real)} real data sets:", "",
                  *summary(run, real, libraries, peers), ""]
        if synthetic:
            lines += [f"Synthetic ({', '.join(n for n, _ in synthetic)}), apart:", "",
                      *summary(run, synthetic, libraries, peers), ""]
        every = real + synthetic
        candidates = [lib for lib in libraries if lib.startswith("vantrel:")]
        for candidate in candidates[1:]:
            lines += [f"{_label(candidate)} against {_label(candidates[0])}, paired on the same "
                      "folds:", "", *pair_table(run, every, candidates[0], candidate), ""]
        lines += ["Loss, mean ± standard error over the folds (a candidate's outcome against the "
                  "best peer in brackets):", "", *metric_table(run, every, libraries, peers, 0), "",
                  "Score:", "", *metric_table(run, every, libraries, peers, 1), "",
                  "Median fit seconds of a fold:", "", *time_table(run, every, libraries), ""]
    return "\n".join(lines)


def merge(records):
    """One record of runs made on the same folds with other candidates: every library once,
    the runs that all of them made; settings and machine of the first, with a note per run."""
    first = records[0]
    runs = [r for r in first["results"] if all(r in other["results"] for other in records)]
    libraries, candidates, notes = [], {}, []
    for record in records:
        s = record["settings"]
        libraries += [lib for lib in s["libraries"] if lib not in libraries]
        candidates.update(s["candidates"])
        notes.append(f"merged: {', '.join(s['libraries'])} (commit {record['machine']['git_commit']}, "
                     f"{record['machine']['date']}, {s['seconds']:.0f} s)")
    results = {run: {name: {lib: folds for record in records
                            for lib, folds in record["results"][run][name].items()}
                     for name in first["results"][run]} for run in runs}
    settings = {**first["settings"], "libraries": libraries, "candidates": candidates,
                "seconds": sum(r["settings"]["seconds"] for r in records)}
    return {**first, "settings": settings, "notes": first["notes"] + notes, "results": results}


if __name__ == "__main__":
    folder = Path(sys.argv[1])
    if len(sys.argv) > 2:
        folder.mkdir(parents=True, exist_ok=True)
        record = merge([json.loads((Path(p) / "results.json").read_text()) for p in sys.argv[2:]])
        (folder / "results.json").write_text(json.dumps(record, indent=1))
    record = json.loads((folder / "results.json").read_text())
    (folder / "results.md").write_text(render(record))
