"""Progress of fit through the engine's per-iteration callback: a tqdm bar when tqdm is
installed, plain lines on standard error otherwise; the last line says why training ended."""

from __future__ import annotations

import math
import sys
import time
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from typing import Any, Protocol

# Plain lines are printed at most this often (seconds), and once more at the end.
LINE_INTERVAL = 1.0


class Reporter(Protocol):
    def __call__(self, iteration: int, loss: float) -> bool: ...
    def finish(self, ending: str) -> None: ...
    def close(self) -> None: ...


def ending(history: Sequence[float], best_iteration: int, n_estimators: int, rounds: int,
           time_limit: float | None) -> str:
    """Why a fit ended, from what it returned: the engine's loop runs until early stopping
    (rounds > 0: that many iterations without a strict improvement on the best validation
    loss), the time limit or the last iteration, in that order of its tests."""
    ran = len(history) or best_iteration
    improved = 0  # the iteration of the best loss, 0 while none beat +inf
    best = math.inf
    for iteration, loss in enumerate(history, 1):
        if loss < best:
            best, improved = loss, iteration
    kept = f"; best iteration {best_iteration} kept" if rounds > 0 and history else ""
    if history and rounds > 0 and ran - improved >= rounds:
        return (f"early stopping at iteration {ran}: no improvement for {rounds} iterations"
                f"{kept}")
    if ran < n_estimators and time_limit is not None:
        return f"time limit of {time_limit:g} s reached at iteration {ran}{kept}"
    return f"n_estimators reached: {ran} iterations{kept}"


class _Bar:
    def __init__(self, bar: Any) -> None:
        self._bar = bar

    def __call__(self, iteration: int, loss: float) -> bool:
        if not math.isnan(loss):
            self._bar.set_postfix(validation_loss=f"{loss:.6g}", refresh=False)
        self._bar.update(1)
        return True

    def finish(self, ending: str) -> None:
        postfix = self._bar.postfix
        self._bar.set_postfix_str(f"{postfix}, {ending}" if postfix else ending)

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

    def finish(self, ending: str) -> None:
        self.close()
        self._pending = ""
        print(f"{self._label}: {ending}", file=sys.stderr, flush=True)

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
