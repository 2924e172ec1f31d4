"""Where the examples and the benchmarks find their real data files.

The folder is the one named by the caller (a command-line option), else the one in the
environment variable VANTREL_DATA, else this folder of the repository. A file is found under
its own name or gzip-compressed with ".gz" appended; numpy and pandas read either.
"""

import os
from pathlib import Path

ENVIRONMENT = "VANTREL_DATA"
REPOSITORY = Path(__file__).resolve().parent


def folder(explicit=None):
    """The data folder: `explicit`, else $VANTREL_DATA, else the repository's data folder."""
    chosen = Path(explicit or os.environ.get(ENVIRONMENT) or REPOSITORY)
    if not chosen.is_dir():
        raise SystemExit(f"data folder {chosen} does not exist")
    return chosen


def describe(where):
    """`where` as a note may record it: the repository's own folder without this machine's path."""
    return "the repository's data folder" if Path(where).resolve() == REPOSITORY else str(where)


def find(name, where):
    """`name` in the folder `where`, as it is or compressed; None when neither is there."""
    for candidate in (where / name, where / f"{name}.gz"):
        if candidate.is_file():
            return candidate
    return None


def require(name, where):
    """`find`, or an exit that says where the file was looked for."""
    path = find(name, where)
    if path is None:
        raise SystemExit(f"{name} (or {name}.gz) not found in {describe(where)}; point {ENVIRONMENT} or "
                         f"the data option at a folder that holds it")
    return path
