"""One fit of 100 trees on the 100k-row synthetic data, to run under a profiler.

    python bench/profile_fit.py [classification|regression] [split_mode]

See bench/README.md for the perf commands and a debug-info build of the module.
"""

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import datasets  # noqa: E402
import libraries  # noqa: E402


def main(task="classification", split_mode="hybrid_sampled"):
    ds = datasets.synthetic(task, "100k", datasets.SYNTHETIC_SIZES["100k"])
    adapter = libraries.make(f"vantrel-{split_mode}", task, ds.n_classes)
    start = time.perf_counter()
    adapter.fit(ds.X_train, ds.y_train)
    print(f"{task} {split_mode}: fit {time.perf_counter() - start:.1f} s", file=sys.stderr)


if __name__ == "__main__":
    main(*sys.argv[1:])
