"""What a batch shows on standard error while it runs: a one-line progress
bar on a terminal, messages drawn around it, and the summary line."""

from __future__ import annotations

import os
import shutil
import sys
import threading
import time
from typing import TextIO

__all__ = ["Progress", "Reporter"]


class Progress:
    """A one-line bar on a terminal, redrawn in place."""

    def __init__(self, stream: TextIO, total: int) -> None:
        self.stream = stream
        self.total = total
        self.done = 0
        self.failed = 0
        self.shown = False
        self.last_draw = 0.0

    def _width(self) -> int:
        try:
            columns = os.get_terminal_size(self.stream.fileno()).columns
        except (OSError, ValueError):
            columns = 0
        if columns <= 0:
            columns = shutil.get_terminal_size((80, 24)).columns
        # One column spare: writing into the last one wraps on some terminals.
        return max(20, columns - 1)

    def _line(self) -> str:
        width = self._width()
        tail = f" {self.done}/{self.total}"
        if self.failed:
            tail += f", {self.failed} failed"
        room = max(10, width - len(tail) - 2)
        filled = room * self.done // self.total if self.total else room
        return f"[{'#' * filled}{'.' * (room - filled)}]{tail}"[:width]

    def draw(self, force: bool = False) -> None:
        now = time.monotonic()
        # Thousands of small files finish faster than a terminal needs redrawing.
        if not force and now - self.last_draw < 0.1 and self.done < self.total:
            return
        self.last_draw = now
        self.stream.write("\r" + self._line().ljust(self._width()))
        self.stream.flush()
        self.shown = True

    def clear(self) -> None:
        if self.shown:
            self.stream.write("\r" + " " * self._width() + "\r")
            self.stream.flush()
            self.shown = False

    def advance(self, failed: bool) -> None:
        self.done += 1
        if failed:
            self.failed += 1
        self.draw()


class Reporter:
    """Messages on standard error, kept clear of the progress bar, and the
    counts of the summary line."""

    def __init__(self, total: int, quiet: bool) -> None:
        self.quiet = quiet
        self.progress = Progress(sys.stderr, total) if total and not quiet and sys.stderr.isatty() else None
        self.converted = 0
        self.failed = 0
        self.started = time.perf_counter()
        self._lock = threading.Lock()

    def say(self, line: str) -> None:
        with self._lock:
            if self.progress is not None:
                self.progress.clear()
            print(line, file=sys.stderr, flush=True)
            if self.progress is not None and self.progress.done < self.progress.total:
                self.progress.draw(force=True)

    def start(self) -> None:
        if self.progress is not None:
            self.progress.draw(force=True)

    def finished(self, converted: int, failed: int) -> None:
        """One input done: `converted` files written, `failed` failures."""
        with self._lock:
            self.converted += converted
            self.failed += failed
            if self.progress is not None:
                self.progress.advance(failed > 0)

    def close(self) -> None:
        if self.progress is not None:
            self.progress.clear()

    def summary(self) -> None:
        self.close()
        if not self.quiet:
            elapsed = time.perf_counter() - self.started
            print(
                f"sheetmill: {self.converted} converted, {self.failed} failed in {elapsed:.2f} s",
                file=sys.stderr,
                flush=True,
            )
