"""--list-sheets: one line per sheet, its fields escaped so that a name
holding a tab or a line break cannot forge a field or a line."""

from __future__ import annotations

import io
import os
import sys
from collections.abc import Sequence
from pathlib import Path

from .._destination import written_to
from .._open import open as open_workbook
from ._jobs import EXIT_FAILED, EXIT_PIPE, PROG, Stopped, Tokens, interrupted, stop_signals_cancel, write_stdout
from ._messages import describe_error
from ._plan import SKIPPED_LINK, STDIN, Plan
from ._text import shown, shown_field

__all__ = ["list_sheets"]


def _listing(source: str, lead: bool) -> str:
    with open_workbook(sys.stdin.buffer if source == STDIN else source) as book:
        sheets = book.sheets
    prefix = f"{shown_field(source)}\t" if lead else ""
    return "".join(
        f"{prefix}{sheet.position}\t{shown_field(sheet.name)}\t{sheet.kind}\t{sheet.visibility}\n" for sheet in sheets
    )


def list_sheets(plan: Plan, output: str | None, quiet: bool) -> int:
    """Lists the sheets of every workbook of the plan, into `output` (a file,
    written as convert_to writes one) or standard output."""
    try:
        # Reading a FIFO or writing a full pipe waits in the system; a stop
        # signal ends the wait.
        with stop_signals_cancel(Tokens()):
            return _list_sheets(plan, output, quiet)
    except Stopped as stop:
        return interrupted(stop)


def _list_sheets(plan: Plan, output: str | None, quiet: bool) -> int:
    status = 0
    for path, reason in plan.unreadable:
        print(f"{PROG}: {shown(path)}: {shown(reason)}", file=sys.stderr)
        status = EXIT_FAILED
    for path in plan.empty_folders:
        if not quiet:
            print(f"{PROG}: {shown(path)}: no workbooks (.xlsx, .xlsm, .xltx, .xltm)", file=sys.stderr)
    for path in plan.links:
        print(f"{PROG}: {shown(path)}: {SKIPPED_LINK}", file=sys.stderr)
    lead = plan.batch
    text = io.StringIO()
    for job in plan.jobs:
        try:
            part = _listing(job.source, lead)
        except Exception as exc:
            print(f"{PROG}: {shown(job.source)}: {shown(describe_error(exc, job.source))}", file=sys.stderr)
            status = EXIT_FAILED
            continue
        if output is None or output == "-":
            try:
                write_stdout(part)
            except BrokenPipeError:
                return EXIT_PIPE
        else:
            text.write(part)
    if output is not None and output != "-":
        target = Path(output)
        for job in plan.jobs:
            if job.source != STDIN and target.exists() and os.path.samefile(job.source, target):
                print(f"{PROG}: {shown(output)}: is the workbook {shown(job.source)} itself", file=sys.stderr)
                return EXIT_FAILED
        try:
            with written_to(target) as write:
                write(text.getvalue().encode("utf-8", "surrogateescape"))
        except OSError as exc:
            print(f"{PROG}: {shown(output)}: {shown(exc.strerror or str(exc))}", file=sys.stderr)
            return EXIT_FAILED
        except ValueError as exc:
            print(f"{PROG}: {shown(str(exc))}", file=sys.stderr)
            return EXIT_FAILED
    return status
