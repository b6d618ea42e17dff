"""The sheetmill command: worksheets of Excel workbooks to CSV.

Its parts, each in a module of its own: the arguments and help text
(_args), which workbooks go where (_plan), running the conversions and
stopping them (_jobs), the progress bar and summary (_progress), listing
sheets (_listing), error wording (_messages) and escaping of what is
printed (_text)."""

from __future__ import annotations

import os
from collections.abc import Sequence

from ._args import PROG, build_parser, default_jobs, format_of
from ._jobs import Options, run_plan
from ._listing import list_sheets
from ._plan import STDIN, UsageError, expand, make_plan, names_folder, safe_name, sheet_targets, workbook_at
from ._text import shown

__all__ = ["PROG", "main", "safe_name", "sheet_targets"]


def _same_file(source: str, output: str) -> bool:
    # The workbook as its own output is refused with its own message.
    try:
        if source == STDIN:
            return os.path.samestat(os.fstat(0), os.stat(output))
        return os.path.samefile(source, output)
    except OSError:
        return False


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    inputs = list(args.inputs)
    if inputs.count(STDIN) > 1:
        parser.error("standard input ('-') can be read only once")
    output = args.output
    if output not in (None, "-") and not args.force and not names_folder(output):
        kind = workbook_at(output)
        if kind is not None and not any(_same_file(path, output) for path in inputs):
            parser.error(
                f"-o {shown(output)}: is an existing workbook ({kind}), which the output would replace; "
                "name another file, or add --force to replace it"
            )
    if args.list_sheets:
        if output not in (None, "-") and names_folder(output):
            parser.error(f"-o {shown(output)}: --list-sheets writes one listing; name a file, not a folder")
        return list_sheets(expand(inputs), output, args.quiet)
    try:
        plan = make_plan(inputs, output, args.all_sheets)
    except UsageError as exc:
        parser.error(str(exc))
    options = Options(
        sheet=args.sheet,
        max_bytes=args.max_bytes,
        all_sheets=args.all_sheets,
        max_files=args.max_files,
        quiet=args.quiet,
        jobs=args.jobs or default_jobs(),
        fmt=format_of(args),
    )
    return run_plan(plan, options)
