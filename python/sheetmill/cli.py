"""The sheetmill command: worksheets of .xlsx workbooks to CSV."""

from __future__ import annotations

import argparse
import os
import select
import shutil
import signal
import stat
import sys
import threading
import time
import zipfile
from collections.abc import Callable, Sequence
from concurrent.futures import Future, ThreadPoolExecutor, as_completed
from dataclasses import dataclass, field, replace
from pathlib import Path
from types import FrameType
from typing import BinaryIO, TextIO

from . import _library
from . import _open, _source
from ._library import NameOrPosition
from ._open import sheets

from . import __version__

PROG = "sheetmill"
EXIT_FAILED = 1
# Signals that end a run the way Ctrl-C does: no new file is started, and
# files being written are either completed or removed.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

DESCRIPTION = """\
Convert worksheets of .xlsx workbooks to CSV: the first one in tab order, the
one named by --sheet, or every one with --all-sheets.

One input file is written to standard output, or with -o to a file. Several
inputs, or a folder (its *.xlsx files), are converted into the folder named by
-o, one NAME.csv per NAME.xlsx, several files at once. '-' as the input reads
one workbook from standard input."""

EPILOG = """\
which sheet:
  The workbook's own metadata gives its sheets in tab order and their parts.
  Without --sheet the first worksheet in tab order is read; --sheet takes a
  name (exact, else ignoring case) or a position among all sheets, chartsheets
  included (0 first, -1 last). A chartsheet or a missing sheet is an error that
  lists the sheets. A workbook without usable metadata is read from its member
  xl/worksheets/sheet1.xml. --list-sheets prints one line per sheet: position,
  name, kind (worksheet, chartsheet, ...) and visibility (visible, hidden,
  very hidden), separated by tabs, the path first when several inputs are
  given. --all-sheets writes each worksheet of NAME.xlsx to NAME.SHEET.csv
  in the -o folder; '/', '\\', control characters and a leading dot in a sheet
  name become '_', and names that still collide get -2, -3, ...

how cells are written:
  numbers      as stored in the file, no number format applied (0.125, 1E+20)
  dates/times  as serial numbers (2024-01-01 12:00 is 45292.5); with
               --dates iso, a cell whose number format shows a date or time
               as 2024-01-01, 2024-01-01T12:00:00 or 12:00:00 (milliseconds
               as .fff when not zero; a date with a time of day, or a time
               of 1 day or more, keeps both). Elapsed times ([h]:mm), values
               out of 0 to 9999-12-31 and text are written as stored; the
               1904 date system and Excel's 1900-02-29 (serial 60) are kept
  booleans     TRUE or FALSE
  formulas     their cached value, the result saved with the workbook
               (an empty field when it holds none)
  errors       their text (#DIV/0!)
  strings      shared and inline strings decoded, rich text as plain text;
               the output is UTF-8
  quoting      a field is quoted only when it holds a comma, double quote,
               CR or LF; quotes inside it are doubled
  rows         each row gives one line ended by LF; rows missing from the
               sheet give no line, while a row kept only for its formatting
               gives a line of empty fields; empty cells before a cell give
               empty fields, but lines are not padded to a common width

output files:
  Each CSV is written to a temporary file in its folder and then renamed over
  the target, so a failed run, or one stopped by Ctrl-C, SIGTERM or SIGHUP,
  leaves either the old file or the complete new one, and no temporary file.
  A replaced file keeps its permissions.

  In a folder, the files whose names end in .xlsx (any case) are converted;
  not those in its subfolders, nor Excel's lock files (~$NAME.xlsx).

limits:
  --max-bytes N fails a workbook whose CSV would pass N bytes as soon as it
  does, and writes no file for it: for workbooks from strangers, where a few
  KB can expand to gigabytes of commas.

batches:
  A file that fails is reported on standard error as "PATH: error" and the
  others go on. A folder without .xlsx files is reported but is no failure.
  A progress bar is drawn on standard error when it is a terminal, and a
  summary line (converted, failed, time) ends the batch.

exit status:
  0 every file converted, 1 a file failed, 2 usage error,
  128 + N stopped by signal N (130 for Ctrl-C, 143 for SIGTERM)

examples:
  sheetmill report.xlsx                    CSV on standard output
  sheetmill report.xlsx -o report.csv      CSV into report.csv
  sheetmill inbox/ -o csv/ -j 4            inbox/*.xlsx into csv/, 4 at a time
  sheetmill a.xlsx b.xlsx -o csv/          csv/a.csv and csv/b.csv
  sheetmill book.xlsx --list-sheets        its sheets, one per line
  sheetmill book.xlsx --sheet Totals       the sheet named Totals
  sheetmill book.xlsx --all-sheets -o csv/ csv/book.SHEET.csv for each worksheet
  curl -s URL | sheetmill - --dates iso    a workbook from a pipe, ISO dates"""


class Interrupted(Exception):
    """A job dropped because the run is stopping."""


class Stopped(BaseException):
    """A stop signal arrived; like KeyboardInterrupt, no ordinary failure."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def _raise_stopped(signum: int, frame: FrameType | None) -> None:
    raise Stopped(signum)


@dataclass(frozen=True)
class Job:
    source: str
    target: Path
    # What of the workbook is written, and how (see the library's convert).
    sheet: _library.SheetRef = None
    dates: _library.Dates = "serial"
    max_bytes: int | None = None
    # The workbook itself when it cannot be read again (standard input).
    data: bytes | None = field(default=None, repr=False)


STDIN = "-"


class _Whole:
    """Bytes already read, handed to the library as a file object without a copy."""

    def __init__(self, data: bytes) -> None:
        self.data = data

    def read(self, size: int = -1, /) -> bytes:
        return self.data


def _source(path: str) -> "_source.Readable | str":
    return sys.stdin.buffer if path == STDIN else path


def produce(job: Job) -> bytes:
    """The CSV of one job."""
    source = _Whole(job.data) if job.data is not None else _source(job.source)
    return _open.convert(source, sheet=job.sheet, dates=job.dates, max_bytes=job.max_bytes)


@dataclass(frozen=True)
class Plan:
    jobs: list[Job]
    batch: bool
    to_stdout: bool
    output_folder: Path | None
    # Folders that held nothing to convert, reported without failing the run.
    empty_folders: list[str]
    # Inputs that could not even be listed, each with its error.
    unreadable: list[tuple[str, str]]


def _whole_number(least: int, wording: str) -> Callable[[str], int]:
    """An argparse type: a whole number of at least `least`, refused with
    `wording` (which names the bound) below it."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if value < least:
            raise argparse.ArgumentTypeError(f"{wording}, not {value}")
        return value

    return parse


_job_count = _whole_number(1, "must be at least 1")
_byte_count = _whole_number(0, "must not be negative")


def _default_jobs() -> int:
    return os.process_cpu_count() or 1


def _sheet_ref(text: str) -> NameOrPosition:
    return NameOrPosition(text)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "inputs",
        nargs="+",
        metavar="INPUT",
        help="an .xlsx file, or a folder whose .xlsx files are converted; '-' reads one workbook from standard input",
    )
    parser.add_argument(
        "-o",
        "--output",
        metavar="OUT",
        help=(
            "for one input file: the CSV file to write, or an existing folder "
            "(or a name ending in '/') to write NAME.csv in; '-' or none for "
            "standard output. For several inputs or a folder: the output "
            "folder, created when missing (required)"
        ),
    )
    parser.add_argument(
        "-j",
        "--jobs",
        metavar="N",
        type=_job_count,
        default=None,
        help=f"files converted at once in a batch (default: the number of cores, here {_default_jobs()})",
    )
    which = parser.add_mutually_exclusive_group()
    which.add_argument(
        "--sheet",
        metavar="NAME|N",
        type=_sheet_ref,
        default=None,
        help=(
            "the worksheet to convert: by name (exact, else ignoring case), or by position N among all "
            "sheets in tab order (0 first, -1 last) when no sheet has that name "
            "(default: the first worksheet in tab order)"
        ),
    )
    which.add_argument(
        "--all-sheets",
        action="store_true",
        help="every worksheet, each into NAME.SHEET.csv in the -o folder (required)",
    )
    which.add_argument(
        "--list-sheets",
        action="store_true",
        help="list the sheets instead of converting: position, name, kind, visibility, tab-separated",
    )
    parser.add_argument(
        "--dates",
        choices=("serial", "iso"),
        default="serial",
        help=(
            "serial (default): every value as stored, dates as serial numbers; iso: cells whose number "
            "format shows a date or time as 2026-01-05, 2026-01-05T14:30:00 or 14:30:00"
        ),
    )
    parser.add_argument(
        "--max-bytes",
        metavar="N",
        type=_byte_count,
        default=None,
        help="fail a file whose CSV would pass N bytes, writing nothing for it (for workbooks from strangers)",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    return parser


def _xlsx_in(folder: str) -> list[str]:
    names = []
    with os.scandir(folder) as entries:
        for entry in entries:
            if entry.name.lower().endswith(".xlsx") and not entry.name.startswith("~$") and entry.is_file():
                names.append(os.path.join(folder, entry.name))
    return sorted(names)


def _stem(source: str) -> str:
    return "stdin" if source == STDIN else Path(source).stem


def _names_folder(output: str) -> bool:
    return output.endswith(("/", os.sep)) or os.path.isdir(output)


def make_plan(parser: argparse.ArgumentParser, inputs: list[str], output: str | None) -> Plan:
    to_stdout = output is None or output == "-"
    batch = len(inputs) > 1 or any(os.path.isdir(path) for path in inputs)

    if not batch:
        source = inputs[0]
        if to_stdout:
            return Plan([Job(source, Path())], False, True, None, [], [])
        assert output is not None
        if _names_folder(output):
            folder = Path(output)
            return Plan([Job(source, folder / (_stem(source) + ".csv"))], False, False, folder, [], [])
        return Plan([Job(source, Path(output))], False, False, None, [], [])

    if to_stdout:
        parser.error("several inputs or a folder need an output folder: -o DIR")
    assert output is not None
    if os.path.exists(output) and not os.path.isdir(output):
        parser.error(f"-o {output}: not a folder, but several inputs or a folder were given")
    folder = Path(output)

    sources: list[str] = []
    empty: list[str] = []
    unreadable: list[tuple[str, str]] = []
    for path in inputs:
        if os.path.isdir(path):
            try:
                found = _xlsx_in(path)
            except OSError as exc:
                unreadable.append((path, exc.strerror or str(exc)))
                continue
            if not found:
                empty.append(path)
            sources.extend(found)
        else:
            sources.append(path)

    jobs: list[Job] = []
    seen_sources: set[str] = set()
    claimed: dict[Path, str] = {}
    for source in sources:
        key = os.path.realpath(source)
        if key in seen_sources:
            continue
        seen_sources.add(key)
        target = folder / (_stem(source) + ".csv")
        if target in claimed:
            parser.error(f"{claimed[target]} and {source} would both be written to {target}")
        claimed[target] = source
        jobs.append(Job(source, target))
    return Plan(jobs, True, False, folder, empty, unreadable)


def describe_error(exc: BaseException, source: str) -> str:
    """A message for a failed conversion of `source`, without repeating its path."""
    if isinstance(exc, MemoryError):
        return "out of memory"
    if isinstance(exc, OSError):
        return exc.strerror or str(exc)
    message = str(exc)
    # The library names the workbook at the start of its messages; the
    # command names it already.
    for label in (source, "workbook"):
        if message.startswith(f"{label}: "):
            message = message[len(label) + 2 :]
            if isinstance(exc, ValueError) or (
                isinstance(exc, RuntimeError) and message != "sheet1.xml not found"
            ):
                return message
            break
    if isinstance(exc, RuntimeError) and message.startswith("cannot open "):
        # The native message names neither the path as given nor the reason; the
        # operating system can tell the reason.
        try:
            with open(source, "rb"):
                pass
        except OSError as reason:
            return reason.strerror or message
        return "cannot open"
    if isinstance(exc, ValueError):
        try:
            regular = stat.S_ISREG(os.stat(source).st_mode)
        except OSError:
            regular = True
        if not regular:
            return "not a regular file (pipes and devices cannot be converted)"
    if message == "sheet1.xml not found":
        if not zipfile.is_zipfile(source):
            return "not an xlsx workbook (not a ZIP archive)"
        return "no first worksheet: the workbook has no xl/worksheets/sheet1.xml"
    if message == "decompress failed":
        return "xl/worksheets/sheet1.xml cannot be decompressed (damaged workbook)"
    if isinstance(exc, RuntimeError):
        return message
    return f"{type(exc).__name__}: {message}"


def write_to_file(job: Job) -> None:
    """Converts the job into its target as the CSV is produced: into a
    temporary file beside it, renamed over it only when complete."""
    source = _Whole(job.data) if job.data is not None else _source(job.source)
    _open.convert_to(source, job.target, sheet=job.sheet, dates=job.dates, max_bytes=job.max_bytes)


def convert_job(job: Job, stopping: threading.Event) -> None:
    if stopping.is_set():
        raise Interrupted
    write_to_file(job)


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


def _report(progress: Progress | None, line: str) -> None:
    if progress is not None:
        progress.clear()
    print(line, file=sys.stderr, flush=True)
    if progress is not None and progress.done < progress.total:
        progress.draw(force=True)


def run_batch(plan: Plan, jobs_at_once: int) -> int:
    started = time.perf_counter()
    progress = Progress(sys.stderr, len(plan.jobs)) if plan.jobs and sys.stderr.isatty() else None
    failed = len(plan.unreadable)
    converted = 0
    for path in plan.empty_folders:
        _report(None, f"{PROG}: {path}: no .xlsx files")
    for path, reason in plan.unreadable:
        _report(None, f"{PROG}: {path}: {reason}")

    if plan.jobs:
        assert plan.output_folder is not None
        try:
            plan.output_folder.mkdir(parents=True, exist_ok=True)
        except OSError as exc:
            _report(None, f"{PROG}: {plan.output_folder}: {exc.strerror or exc}")
            return EXIT_FAILED

    stopping = threading.Event()
    pool = ThreadPoolExecutor(max_workers=min(jobs_at_once, max(1, len(plan.jobs))), thread_name_prefix=PROG)
    try:
        if progress is not None:
            progress.draw(force=True)
        futures: dict[Future[None], Job] = {pool.submit(convert_job, job, stopping): job for job in plan.jobs}
        for future in as_completed(futures):
            job = futures[future]
            error = future.exception()
            if error is None:
                converted += 1
            else:
                failed += 1
                _report(progress, f"{PROG}: {job.source}: {describe_error(error, job.source)}")
            if progress is not None:
                progress.advance(error is not None)
    except Stopped:
        # Conversions already running cannot be stopped inside the native code;
        # they finish, discard their result and leave no file behind.
        stopping.set()
        pool.shutdown(wait=True, cancel_futures=True)
        if progress is not None:
            progress.clear()
        raise
    finally:
        pool.shutdown(wait=True)
    if progress is not None:
        progress.clear()
    elapsed = time.perf_counter() - started
    print(f"{PROG}: {converted} converted, {failed} failed in {elapsed:.2f} s", file=sys.stderr, flush=True)
    return EXIT_FAILED if failed else 0


def _write_all(stream: BinaryIO, data: bytes) -> None:
    # With PYTHONUNBUFFERED set, sys.stdout.buffer is the raw file, whose write
    # may take only part of the data (a pipe whose reader is slow or leaving).
    view = memoryview(data)
    while view:
        written: int | None = stream.write(view)
        if written is None:
            # A non-blocking descriptor inherited from the caller: wait for room.
            select.select([], [stream], [])
            continue
        view = view[written:]


def _write_stdout(data: bytes) -> None:
    try:
        _write_all(sys.stdout.buffer, data)
        sys.stdout.buffer.flush()
    except BrokenPipeError:
        # The reader went away (`| head`); Python would complain again at exit
        # while flushing, so point standard output at nowhere first.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        raise


def run_single(job: Job, to_stdout: bool) -> int:
    if to_stdout:
        try:
            data = produce(job)
        except Exception as exc:
            print(f"{PROG}: {job.source}: {describe_error(exc, job.source)}", file=sys.stderr)
            return EXIT_FAILED
        try:
            _write_stdout(data)
        except BrokenPipeError:
            return EXIT_FAILED
        return 0
    try:
        write_to_file(job)
    except OSError as exc:
        print(f"{PROG}: {job.target}: {exc.strerror or exc}", file=sys.stderr)
        return EXIT_FAILED
    except Exception as exc:
        print(f"{PROG}: {job.source}: {describe_error(exc, job.source)}", file=sys.stderr)
        return EXIT_FAILED
    return 0


def _run(args: argparse.Namespace, plan: Plan) -> int:
    if not plan.batch:
        if plan.output_folder is not None:
            try:
                plan.output_folder.mkdir(parents=True, exist_ok=True)
            except OSError as exc:
                print(f"{PROG}: {plan.output_folder}: {exc.strerror or exc}", file=sys.stderr)
                return EXIT_FAILED
        return run_single(plan.jobs[0], plan.to_stdout)
    return run_batch(plan, args.jobs or _default_jobs())


_UNSAFE = {code: "_" for code in [*range(0x20), 0x7F, ord("/"), ord("\\")]}


def safe_name(text: str) -> str:
    """A file name part from a sheet name: no separators, control characters
    or leading dots, never empty."""
    safe = text.translate(_UNSAFE)
    if safe.startswith("."):
        safe = "_" + safe[1:]
    return safe or "_"


def sheet_targets(stem: str, names: Sequence[str], taken: set[str] | None = None) -> list[str]:
    """NAME.SHEET.csv for each sheet; names made equal by making them safe,
    or equal but for case, get a suffix (-2, -3, ...). `taken` holds the
    names (lower case, without .csv) other workbooks of the run already use,
    and gains these."""
    taken = set() if taken is None else taken
    targets = []
    for name in names:
        base = f"{stem}.{safe_name(name)}"
        candidate, number = base, 1
        while candidate.lower() in taken:
            number += 1
            candidate = f"{base}-{number}"
        taken.add(candidate.lower())
        targets.append(candidate + ".csv")
    return targets


def _read_all(source: str) -> bytes:
    if source == STDIN:
        return sys.stdin.buffer.read()
    with open(source, "rb") as stream:
        return stream.read()


def expand_all_sheets(plan: Plan) -> Plan:
    """One job per worksheet of each workbook. A workbook that cannot be read
    or listed fails here, before anything is converted."""
    assert plan.output_folder is not None
    jobs: list[Job] = []
    unreadable = list(plan.unreadable)
    # a.xlsx's sheet "b.c" and a.b.xlsx's sheet "c" would both be a.b.c.csv.
    taken: set[str] = set()
    for job in plan.jobs:
        try:
            data = _read_all(job.source)
            worksheets = [sheet for sheet in sheets(_Whole(data)) if sheet.kind == "worksheet"]
        except Exception as exc:
            unreadable.append((job.source, describe_error(exc, job.source)))
            continue
        names = sheet_targets(_stem(job.source), [sheet.name for sheet in worksheets], taken)
        for sheet, name in zip(worksheets, names, strict=True):
            # By position: the name may be matched by another sheet ignoring case.
            kept = data if job.source == STDIN else None
            jobs.append(replace(job, target=plan.output_folder / name, sheet=sheet.position, data=kept))
    return replace(plan, jobs=jobs, batch=True, unreadable=unreadable)


def list_sheets(inputs: Sequence[str]) -> int:
    status = 0
    for source in inputs:
        try:
            found = sheets(_source(source))
        except Exception as exc:
            print(f"{PROG}: {source}: {describe_error(exc, source)}", file=sys.stderr)
            status = EXIT_FAILED
            continue
        lead = f"{source}\t" if len(inputs) > 1 else ""
        for sheet in found:
            print(f"{lead}{sheet.position}\t{sheet.name}\t{sheet.kind}\t{sheet.visibility}")
    sys.stdout.flush()
    return status


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    inputs = list(args.inputs)
    if inputs.count(STDIN) > 1:
        parser.error("standard input ('-') can be read only once")
    if args.list_sheets:
        return list_sheets(inputs)
    output = args.output
    if args.all_sheets:
        if output is None or output == "-":
            parser.error("--all-sheets needs an output folder: -o DIR")
        if os.path.exists(output) and not os.path.isdir(output):
            parser.error(f"-o {output}: not a folder, but --all-sheets writes one file per sheet")
        if not _names_folder(output):
            output += os.sep
    plan = make_plan(parser, inputs, output)
    plan = replace(
        plan, jobs=[replace(job, sheet=args.sheet, dates=args.dates, max_bytes=args.max_bytes) for job in plan.jobs]
    )

    previous: dict[signal.Signals, Callable[[int, FrameType | None], object] | int | None] = {}
    if threading.current_thread() is threading.main_thread():
        for signum in STOP_SIGNALS:
            handler = signal.getsignal(signum)
            # A signal the caller chose to ignore (nohup, a background job) stays
            # ignored; None is a handler set outside Python, which cannot be restored.
            if handler is not signal.SIG_IGN and handler is not None:
                previous[signum] = handler
                signal.signal(signum, _raise_stopped)
    try:
        if args.all_sheets:
            plan = expand_all_sheets(plan)
        return _run(args, plan)
    except Stopped as stop:
        if sys.stderr.isatty():
            sys.stderr.write("\n")
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 128 + stop.signum
    finally:
        for stop_signal, handler in previous.items():
            signal.signal(stop_signal, handler)
