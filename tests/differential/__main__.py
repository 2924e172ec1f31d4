"""The long form: python -m tests.differential [--count N] [--start S] [--min-rows A]
[--max-rows B] [--jobs J]

Problems are numbered by seed, from --start on; a reported seed reproduces alone with
`--start SEED --count 1` and the same --min-rows and --max-rows. Exit status 0 when every
problem agrees, 1 when some differ, 2 when the baseline sources are not available.
"""

import argparse
import multiprocessing
import sys
import time
from contextlib import nullcontext
from functools import partial

from . import baseline
from .compare import run_problem, summarise


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m tests.differential",
                                     description="Compare _vantrel_core with the baseline build "
                                                 "bit for bit on random problems.")
    parser.add_argument("--count", type=int, default=3000, help="number of problems (3000)")
    parser.add_argument("--start", type=int, default=0, help="seed of the first problem (0)")
    parser.add_argument("--min-rows", type=int, default=0,
                        help="smallest training row count drawn (0)")
    parser.add_argument("--max-rows", type=int, default=100000,
                        help="largest training row count drawn (100000)")
    parser.add_argument("--jobs", type=int, default=1, help="worker processes (1)")
    args = parser.parse_args(argv)
    try:
        baseline.load()  # built once, before any worker starts
    except baseline.BaselineUnavailable as reason:
        print(f"no baseline: {reason}", file=sys.stderr)
        return 2

    seeds = range(args.start, args.start + args.count)
    run = partial(run_problem, window=(args.min_rows, args.max_rows))
    start = time.perf_counter()
    results = []
    with multiprocessing.Pool(args.jobs) if args.jobs > 1 else nullcontext() as pool:
        for result in pool.imap_unordered(run, seeds) if pool else map(run, seeds):
            results.append(result)
            if result.difference:
                print(f"seed {result.seed} differs: {result.difference}", file=sys.stderr)
            if len(results) % 100 == 0:
                print(f"{len(results)}/{args.count} problems, {time.perf_counter() - start:.0f} s",
                      file=sys.stderr)
    print(summarise(results))
    print(f"{time.perf_counter() - start:.0f} s in all, {args.jobs} process(es), "
          f"largest training set {max(r.rows for r in results)} rows")
    return 1 if any(r.difference for r in results) else 0


if __name__ == "__main__":
    sys.exit(main())
