"""Vantrel against its peers in two recorded runs, side by side: the ratios of fit time,
prediction time and fit memory growth for each split mode, per data set.

    python bench/compare_runs.py BEFORE/results.json AFTER/results.json [--peer lightgbm]
"""

import argparse
import json

from report import fmt

MEASURES = [("fit_s", "fit"), ("predict_s_per_million", "predict"), ("peak_mib", "memory")]


def load(path):
    rows = {}
    for row in json.load(open(path))["results"]:
        if "fit_s" in row:
            rows[(row["dataset"], row["library"])] = row
    return rows


def ratios(rows, dataset, library, peer):
    ours, theirs = rows.get((dataset, library)), rows.get((dataset, peer))
    if not ours or not theirs:
        return [None] * len(MEASURES)
    return [ours[key] / theirs[key] if theirs.get(key) else None for key, _ in MEASURES]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--peer", default="lightgbm")
    args = parser.parse_args()
    before, after = load(args.before), load(args.after)
    names = [label for _, label in MEASURES]
    print(f"Vantrel / {args.peer}, before → after\n")
    print("| data set | split mode | " + " | ".join(names) + " |")
    print("|---|---|" + "---:|" * len(names))
    keys = sorted({key for key in after if key[1].startswith("vantrel-")})
    for dataset, library in keys:
        pairs = zip(ratios(before, dataset, library, args.peer),
                    ratios(after, dataset, library, args.peer))
        cells = [f"{fmt(b)} → {fmt(a)}" for b, a in pairs]
        print(f"| {dataset} | {library.removeprefix('vantrel-')} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
