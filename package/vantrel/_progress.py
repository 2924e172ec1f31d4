"""Progress of fit through the engine's per-iteration callback: a tqdm bar when tqdm is
installed, plain lines on standard error otherwise."""

from __future__ import annotations

import math
import sys
import time
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any, Protocol

# Plain lines are printed at most this often (seconds), and once more at the end.
LINE_INTERVAL = 1.0


class Reporter(Protocol):
    def __call__(self, iteration: int, loss: float) -> bool: ...
    def close(self) -> None: ...


class _Bar:
    def __init__(self, bar: Any) -> None:
        self._bar = bar

    def __call__(self, iteration: int, loss: float) -> bool:
        if not math.isnan(loss):
            self._bar.set_postfix(validation_loss=f"{loss:.6g}", refresh=False)
        self._bar.update(1)
        return True

    def close(self) -> None:
        self._bar.close()


class _Lines:
    def __init__(self, total: int, label: str) -> None:
        self._total = total
        self._label = label
        self._printed_at = -math.inf
        self._pending = ""  # the latest line when it was not printed

    def __call__(self, iteration: int, loss: float) -> bool:
        line = f"{self._label}: iteration {iteration}/{self._total}"
        if not math.isnan(loss):
            line += f", validation loss {loss:.6g}"
        now = time.monotonic()
        if now - self._printed_at >= LINE_INTERVAL:
            print(line, file=sys.stderr, flush=True)
            self._printed_at = now
            line = ""
        self._pending = line
        return True

    def close(self) -> None:
        if self._pending:
            print(self._pending, file=sys.stderr, flush=True)


@contextmanager
def progress(verbose: int, total: int, label: str) -> Iterator[Reporter | None]:
    """The callback that reports the progress of one fit, or None when `verbose` is 0."""
    if not verbose:
        yield None
        return
    reporter: Reporter
    try:
        from tqdm.auto import tqdm
    except ImportError:
        reporter = _Lines(total, label)
    else:
        reporter = _Bar(tqdm(total=total, desc=label, unit="it"))
    try:
        yield reporter
    finally:
        reporter.close()
