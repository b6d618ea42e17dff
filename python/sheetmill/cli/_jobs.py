"""Running the plan: each input converted on a worker thread, failures
reported and counted, and a stop (Ctrl-C, SIGTERM, SIGHUP) cancelling the
conversions in flight through their native tokens."""

from __future__ import annotations

import os
import signal
import stat
import sys
import threading
from collections.abc import Callable, Iterator
from concurrent.futures import Future, ThreadPoolExecutor, as_completed, wait
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from types import FrameType
from typing import BinaryIO

from .. import _native
from .._format import DEFAULT, Format
from .._destination import SAME_FILE, SameFile
from .._errors import OutputTooLarge
from .._library import SheetRef
from .._open import Workbook
from .._open import open as open_workbook
from ._messages import describe_error
from ._plan import SKIPPED_LINK, STDIN, Job, Plan, SheetNames, sheet_targets, stem
from ._progress import Reporter
from ._text import shown

__all__ = [
    "EXIT_FAILED",
    "EXIT_PIPE",
    "Options",
    "Stopped",
    "Tokens",
    "interrupted",
    "run_plan",
    "stop_signals_cancel",
    "write_stdout",
]

PROG = "sheetmill"
EXIT_FAILED = 1
# What a shell reports for a command ended by SIGPIPE, as `cat` is.
EXIT_PIPE = 128 + signal.SIGPIPE
# Signals that end a run the way Ctrl-C does.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
SEPARATOR = "--------"


@dataclass(frozen=True)
class Options:
    sheet: SheetRef
    max_bytes: int | None
    all_sheets: bool
    max_files: int
    quiet: bool
    jobs: int
    fmt: Format = DEFAULT


class Interrupted(Exception):
    """A conversion not started, or cancelled, because the run is stopping."""


Cancelled = _native.Cancelled


class Stopped(BaseException):
    """A stop signal arrived; like KeyboardInterrupt, no ordinary failure."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


class Abandoned(Stopped):
    """A stop that found workers which did not end within the grace time."""


# How long a stop waits for cancelled conversions to end: a cancelled one
# ends within a window's work, far less.
GRACE = 0.5


class Tokens:
    """The cancellation token of every conversion in flight. Once stopped,
    every token is cancelled and no new conversion starts."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._live: set[_native.Cancel] = set()
        self.stopped = False

    @contextmanager
    def token(self) -> Iterator[_native.Cancel]:
        token = _native.Cancel()
        with self._lock:
            if self.stopped:
                raise Interrupted
            self._live.add(token)
        try:
            yield token
        finally:
            with self._lock:
                self._live.discard(token)

    def cancel_all(self) -> None:
        # No lock: this runs in a signal handler, which may have interrupted
        # a thread holding it. Cancelling a token twice does no harm, and a
        # token added meanwhile sees `stopped` when it is registered.
        self.stopped = True
        for token in list(self._live):
            token.cancel()


@contextmanager
def stop_signals_cancel(tokens: Tokens) -> Iterator[None]:
    """While the block runs, a stop signal cancels every conversion and
    raises Stopped in the main thread."""

    def handler(signum: int, frame: FrameType | None) -> None:
        tokens.cancel_all()
        raise Stopped(signum)

    previous: dict[signal.Signals, Callable[[int, FrameType | None], object] | int | None] = {}
    if threading.current_thread() is threading.main_thread():
        for signum in STOP_SIGNALS:
            current = signal.getsignal(signum)
            # A signal the caller chose to ignore (nohup, a background job)
            # stays ignored; None is a handler set outside Python.
            if current is not signal.SIG_IGN and current is not None:
                previous[signum] = current
                signal.signal(signum, handler)
    try:
        yield
    finally:
        for signum, old in previous.items():
            signal.signal(signum, old)


def write_stdout(data: bytes | str) -> None:
    """Writes to standard output and flushes. A reader gone away raises
    BrokenPipeError once; standard output then points at nowhere, so that
    the flush at exit does not complain again."""
    stream: BinaryIO = sys.stdout.buffer
    try:
        payload = data.encode("utf-8", "surrogateescape") if isinstance(data, str) else data
        view = memoryview(payload)
        # With PYTHONUNBUFFERED the buffer is the raw file, which may take
        # less than it is given.
        while view:
            written = stream.write(view)
            if written is None:
                import select

                select.select([], [stream], [])
                continue
            view = view[written:]
        stream.flush()
    except BrokenPipeError:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        raise


class Order:
    """Lets the workbooks of an --all-sheets run claim file names in input
    order, whatever order they are opened in, so names that collide across
    workbooks are settled the same way every run."""

    def __init__(self, count: int) -> None:
        self._turns = [threading.Event() for _ in range(count)]
        self.names = SheetNames()

    def claim(self, index: int, stem_text: str, names: list[str]) -> list[str]:
        if index > 0:
            # The job before this one was submitted first and so has started;
            # it sets its turn when it has claimed its names, or has ended.
            self._turns[index - 1].wait()
        try:
            return sheet_targets(stem_text, names, self.names)
        finally:
            self._turns[index].set()

    def done(self, index: int) -> None:
        self._turns[index].set()


class Runner:
    def __init__(self, plan: Plan, options: Options, reporter: Reporter) -> None:
        self.plan = plan
        self.options = options
        self.reporter = reporter
        self.tokens = Tokens()
        self.order = Order(len(plan.jobs))

    def fail(self, source: str, exc: BaseException) -> None:
        if isinstance(exc, SameFile):
            # The destination leads; the workbook only when named otherwise.
            reason = SAME_FILE
            if exc.destination != source:
                which = "standard input" if source == STDIN else source
                reason = reason.replace("itself;", f"itself ({which});")
            self.reporter.say(f"{PROG}: {shown(exc.destination)}: {shown(reason)}")
            return
        if isinstance(exc, OSError) and exc.filename is not None and os.fsdecode(exc.filename) != source:
            where = os.fsdecode(exc.filename)
            self.reporter.say(f"{PROG}: {shown(where)}: {shown(exc.strerror or str(exc))}")
            return
        self.reporter.say(f"{PROG}: {shown(source)}: {shown(describe_error(exc, source))}")

    def open(self, source: str) -> Workbook:
        return open_workbook(sys.stdin.buffer if source == STDIN else source)

    def run_job(self, index: int, job: Job) -> tuple[int, int]:
        """Converts one input; the files written and the failures."""
        try:
            return self._run_job(index, job)
        finally:
            self.order.done(index)

    def _run_job(self, index: int, job: Job) -> tuple[int, int]:
        if self.tokens.stopped:
            raise Interrupted
        if job.refused is not None:
            self.reporter.say(f"{PROG}: {shown(job.source)}: {shown(job.refused)}")
            return 0, 1
        try:
            book = self.open(job.source)
        except Exception as exc:
            self.fail(job.source, exc)
            return 0, 1
        with book:
            if self.options.all_sheets:
                return self.every_sheet(index, job, book)
            return self.one_sheet(job, book)

    def one_sheet(self, job: Job, book: Workbook) -> tuple[int, int]:
        options = self.options
        try:
            with self.tokens.token() as token:
                if job.target is None:
                    data = book._run(options.sheet, options.max_bytes, None, token, options.fmt)
                    assert isinstance(data, bytes)
                    write_stdout(data)
                else:
                    book._convert_to(job.target, options.sheet, options.max_bytes, token, options.fmt)
        except (Interrupted, Cancelled, BrokenPipeError):
            raise
        except Exception as exc:
            self.fail(job.source, exc)
            return 0, 1
        return 1, 0

    def every_sheet(self, index: int, job: Job, book: Workbook) -> tuple[int, int]:
        options = self.options
        try:
            worksheets = [sheet for sheet in book.sheets if sheet.kind in ("worksheet", "dialogsheet", "macrosheet")]
            worksheets = [sheet for sheet in worksheets if sheet.kind == "worksheet"] or worksheets
        except Exception as exc:
            self.fail(job.source, exc)
            return 0, 1
        if len(worksheets) > options.max_files:
            self.reporter.say(
                f"{PROG}: {shown(job.source)}: {len(worksheets)} worksheets, more files than --max-files "
                f"{options.max_files} allows; nothing written"
            )
            return 0, 1
        targets = self.order.claim(index, stem(job.source), [sheet.name for sheet in worksheets])
        converted = failed = 0
        # --max-bytes bounds the workbook, not each sheet: a few KB of
        # workbook can hold a thousand sheets of a gigabyte each.
        left = options.max_bytes
        written: list[Path] = []
        for sheet, name in zip(worksheets, targets):
            try:
                with self.tokens.token() as token:
                    # By position: another sheet may match the name ignoring case.
                    if job.target is None:
                        data = book._run(sheet.position, left, None, token, options.fmt)
                        assert isinstance(data, bytes)
                        size = len(data)
                        write_stdout(f"{SEPARATOR} {sheet.position} {shown(sheet.name)}\n".encode() + data)
                    else:
                        size = book._convert_to(job.target / name, sheet.position, left, token, options.fmt)
                        written.append(job.target / name)
            except (Interrupted, Cancelled, BrokenPipeError):
                raise
            except OutputTooLarge:
                # What this workbook wrote before is taken back, as a single
                # file past the cap is never written.
                for path in written:
                    try:
                        # A FIFO or device written into stays; so does a link.
                        if stat.S_ISREG(path.lstat().st_mode):
                            path.unlink()
                    except OSError:
                        pass
                before = "no sheet written" if job.target is not None else "the sheets before it were written"
                self.reporter.say(
                    f"{PROG}: {shown(job.source)}: the CSV of its sheets together exceeds --max-bytes "
                    f"({options.max_bytes}) at sheet '{shown(sheet.name)}'; {before}"
                )
                return 0, 1
            except Exception as exc:
                self.fail(job.source, exc)
                failed += 1
                continue
            converted += 1
            if left is not None:
                left -= size
        return converted, failed

    def run(self) -> int:
        plan, reporter = self.plan, self.reporter
        for path in plan.empty_folders:
            if not self.options.quiet:
                reporter.say(f"{PROG}: {shown(path)}: no workbooks (.xlsx, .xlsm, .xltx, .xltm)")
        for path, reason in plan.unreadable:
            reporter.say(f"{PROG}: {shown(path)}: {shown(reason)}")
            reporter.failed += 1
        for path in plan.links:
            reporter.say(f"{PROG}: {shown(path)}: {SKIPPED_LINK}")
        if plan.jobs and plan.output_folder is not None:
            try:
                plan.output_folder.mkdir(parents=True, exist_ok=True)
            except OSError as exc:
                reporter.say(f"{PROG}: {shown(str(plan.output_folder))}: {shown(exc.strerror or str(exc))}")
                return EXIT_FAILED
        workers = min(self.options.jobs, max(1, len(plan.jobs))) if plan.batch else 1
        pool = ThreadPoolExecutor(max_workers=workers, thread_name_prefix=PROG)
        abandoned = False
        try:
            with stop_signals_cancel(self.tokens):
                try:
                    reporter.start()
                    futures: dict[Future[tuple[int, int]], Job] = {
                        pool.submit(self.run_job, index, job): job for index, job in enumerate(plan.jobs)
                    }
                    for future in as_completed(futures):
                        converted, failed = future.result()
                        reporter.finished(converted, failed)
                except Stopped as stop:
                    # Running conversions were cancelled by the handler; each
                    # removes its temporary file on the way out. A worker
                    # blocked in the system (opening a FIFO nobody opens,
                    # writing into a pipe nobody reads) cannot be cancelled:
                    # the run ends without it.
                    pool.shutdown(wait=False, cancel_futures=True)
                    try:
                        _, stuck = wait(futures, timeout=GRACE)
                    except Stopped:
                        stuck = {future for future in futures if not future.done()}
                    reporter.close()
                    if stuck:
                        abandoned = True
                        raise Abandoned(stop.signum) from None
                    raise
        finally:
            pool.shutdown(wait=not abandoned, cancel_futures=True)
        reporter.summary()
        return EXIT_FAILED if reporter.failed else 0


def run_plan(plan: Plan, options: Options) -> int:
    # One workbook into one file or standard output says nothing on success.
    summed = plan.batch or (options.all_sheets and plan.output_folder is not None)
    reporter = Reporter(len(plan.jobs), options.quiet or not summed)
    try:
        return Runner(plan, options, reporter).run()
    except BrokenPipeError:
        return EXIT_PIPE
    except Stopped as stop:
        return interrupted(stop)


def interrupted(stop: Stopped) -> int:
    """Says the run was stopped; the exit status, 128 + the signal."""
    if sys.stderr.isatty():
        sys.stderr.write("\n")
    print(f"{PROG}: interrupted", file=sys.stderr, flush=True)
    if isinstance(stop, Abandoned):
        # Python would wait at exit for the workers left blocked, for ever.
        # What they hold is no temporary file (those are written to regular
        # files, which do not block, and removed by the workers that end);
        # standard output is not flushed, as its reader may be the one that
        # stopped reading.
        os._exit(128 + stop.signum)
    return 128 + stop.signum
