"""The command's arguments: what they are, how they are read, and the help
text that documents them."""

from __future__ import annotations

import argparse
import os
import re
from collections.abc import Callable

from .. import __version__
from .._format import Format, check_format, delimiter_argument
from .._library import NameOrPosition

__all__ = ["DEFAULT_MAX_FILES", "PROG", "build_parser", "byte_count", "default_jobs", "format_of"]

PROG = "sheetmill"
DEFAULT_MAX_FILES = 1000

DESCRIPTION = """\
Convert worksheets of Excel workbooks (.xlsx, .xlsm, .xltx, .xltm) to CSV: the
first one in tab order, the one named by --sheet, or every one with
--all-sheets.

One input file is written to standard output, or with -o to a file. Several
inputs, or a folder (its workbooks), are converted into the folder named by
-o, one NAME.csv per workbook, several files at once. '-' as the input reads
one workbook from standard input."""

EPILOG = """\
which sheet:
  Without --sheet the first worksheet in tab order is read; --sheet takes a
  name (exact, else ignoring case) or a position among all sheets, chartsheets
  included (0 first, -1 last). A chartsheet or a missing sheet is an error that
  lists the sheets. --list-sheets prints one line per sheet: position, name,
  kind (worksheet, chartsheet, ...) and visibility (visible, hidden, very
  hidden), separated by tabs, the path first for a folder or several inputs;
  control characters are escaped (\\n, \\t, \\x1b) and a backslash is doubled.

every sheet:
  --all-sheets writes each worksheet of NAME.xlsx to NAME.SHEET.csv in the -o
  folder; '/', '\\', control characters and a leading dot in a sheet name
  become '_', and names that still collide (also ignoring case) get -2, -3,
  ... A workbook with more worksheets than --max-files fails and writes
  nothing. Without -o (one input only), each worksheet is written to standard
  output after a line "-------- N NAME": its position and its name, escaped
  as in --list-sheets.

how cells are written:
  numbers      as stored in the file, no number format applied (0.125, 1E+20);
               with --numbers shortest, the shortest text that reads back as
               the same double (631.0700000000001 is 631.07, 1E+20 is 1e+20);
               with --values formatted, as the cell's number format shows
               it (12.50%, $1,234.50, 02134, 1/5/2026)
  dates/times  cells whose number format shows a date or time as 2024-01-01,
               2024-01-01T12:00:00 or 12:00:00; with --dates serial, as serial
               numbers (2024-01-01 12:00 is 45292.5)
  booleans     TRUE or FALSE
  formulas     their cached value (an empty field when the file holds none)
  errors       their text (#DIV/0!)
  strings      decoded, rich text as plain text; the output is UTF-8
  quoting      a field is quoted only when it holds the delimiter, double
               quote, CR or LF (every field with --quoting all); quotes
               inside it are doubled, as Python's csv module writes them
  rows         line N is row N of the sheet, from row 1 to the last row
               with a value: a missing row gives a line of empty fields, and
               every line reaches the last column with a value, so DataFrame
               readers take the file as it is. --layout cells writes one line
               per row present, as long as its last cell. Lines end in LF, or
               CR LF with --crlf; --bom writes the UTF-8 byte order mark first
               (Excel on Windows needs it to read UTF-8)

output files:
  A new or regular file is written to a temporary file in its folder and then
  renamed over the target, so a failed or interrupted run leaves either the
  old file or the complete new one, and no temporary file. A replaced file
  keeps its permissions less setuid, setgid and sticky. A symbolic link is
  followed and stays; a device, FIFO or socket (/dev/null, /dev/stdout) is
  written into. The workbook itself is never a destination, and -o naming
  another existing workbook (a ZIP or OLE file, or a name ending in a
  workbook's extension) is refused unless --force is given. A new file is no
  more readable than the workbook it comes from (a 0600 workbook gives a
  0600 CSV; the umask applies too).

  Shared folders (sticky and world-writable, as /tmp): a symbolic link
  another user made there (neither you nor the folder's owner) is not
  followed, and a FIFO, socket or device another user owns there is not
  opened, for inputs and outputs alike, as the kernel's protected_symlinks
  and protected_fifos would refuse them. Links inside an input folder are
  skipped and reported; a link given as an input is read.

  In a folder, the files whose names end in .xlsx, .xlsm, .xltx or .xltm (any
  case) are converted; not those in its subfolders, nor Excel's lock files
  (~$NAME.xlsx). Two inputs that would write the same file both fail.

limits:
  --max-bytes N fails a workbook whose CSV would pass N bytes as soon as it
  does, and writes no file for it: for workbooks from strangers, where a few
  KB can expand to gigabytes of commas. With --all-sheets N bounds the
  workbook, all its sheets together: the files of its sheets written before
  are removed (on standard output they stay). N may end in K, M or G (1024,
  1024^2, 1024^3): 10M is 10485760 bytes.

batches:
  A file that fails is reported on standard error as "PATH: error" and the
  others go on. A progress bar is drawn on standard error when it is a
  terminal, and a summary line (converted, failed, time) ends the batch; -q
  leaves both out.

stopping:
  Ctrl-C, SIGTERM and SIGHUP cancel the conversions running, remove their
  temporary files and end the command within a second, even while it waits
  on a FIFO nobody opens or a pipe nobody reads. A reader that closes the
  pipe (| head) ends it quietly.

exit status:
  0 every file converted, 1 a file failed, 2 usage error, 141 the reader
  closed the pipe, 128 + N stopped by signal N (130 for Ctrl-C, 143 for
  SIGTERM)

examples:
  sheetmill report.xlsx                    CSV on standard output
  sheetmill report.xlsx -o report.csv      CSV into report.csv
  sheetmill inbox/ -o csv/ -j 4            inbox's workbooks into csv/, 4 at a time
  sheetmill a.xlsx b.xlsm -o csv/          csv/a.csv and csv/b.csv
  sheetmill book.xlsx --list-sheets        its sheets, one per line
  sheetmill book.xlsx --sheet Totals       the sheet named Totals
  sheetmill book.xlsx --all-sheets -o csv/ csv/book.SHEET.csv for each worksheet
  sheetmill book.xlsx -d ';' --bom --crlf  for Excel in a ';' locale
  sheetmill book.xlsx -d tab               tab-separated
  curl -s URL | sheetmill - --max-bytes 100M --dates iso"""

_SIZE = re.compile(r"(?P<number>\d+)\s*(?P<unit>[kmg]?)(?:i?b)?", re.IGNORECASE)
_UNITS = {"": 1, "k": 1024, "m": 1024**2, "g": 1024**3}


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


def byte_count(text: str) -> int:
    """A size in bytes: a whole number, or one followed by K, M or G (powers
    of 1024; a trailing B or iB is allowed)."""
    match = _SIZE.fullmatch(text.strip())
    if match is None:
        if text.strip().startswith("-"):
            raise argparse.ArgumentTypeError(f"must not be negative, not {text}")
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (a whole number, or one ending in K, M or G)")
    return int(match["number"]) * _UNITS[match["unit"].lower()]


_job_count = _whole_number(1, "must be at least 1")
_file_count = _whole_number(1, "must be at least 1")


def default_jobs() -> int:
    # os.process_cpu_count (3.13) counts the cores this process may use.
    count = getattr(os, "process_cpu_count", None)
    if count is not None:
        return int(count() or 1)
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _sheet_ref(text: str) -> NameOrPosition:
    return NameOrPosition(text)


def _delimiter(text: str) -> str:
    delimiter = delimiter_argument(text)
    try:
        check_format(delimiter=delimiter)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"must be one ASCII character other than '\"', CR or LF, or tab, not {text!r}"
        ) from None
    return delimiter


def format_of(options: argparse.Namespace) -> Format:
    """The CSV format the parsed options ask for."""
    return check_format(
        layout=options.layout,
        delimiter=options.delimiter,
        quoting=options.quoting,
        lineterminator="\r\n" if options.crlf else "\n",
        bom=options.bom,
        numbers=options.numbers,
        dates=options.dates,
        values=options.values,
    )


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
        help="a workbook, or a folder whose workbooks are converted; '-' reads one workbook from standard input",
    )
    parser.add_argument(
        "-o",
        "--output",
        metavar="OUT",
        help=(
            "for one input file: the CSV file to write, or an existing folder "
            "(or a name ending in '/') to write NAME.csv in; '-' or none for "
            "standard output. For several inputs, a folder or --all-sheets: the "
            "output folder, created when missing"
        ),
    )
    parser.add_argument(
        "-j",
        "--jobs",
        metavar="N",
        type=_job_count,
        default=None,
        help=f"files converted at once in a batch (default: the number of cores, here {default_jobs()})",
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
        help=(
            "every worksheet, each into NAME.SHEET.csv in the -o folder; without -o, one after "
            "another on standard output, each after a line '-------- N NAME'"
        ),
    )
    which.add_argument(
        "--list-sheets",
        action="store_true",
        help="list the sheets instead of converting: position, name, kind, visibility, tab-separated",
    )
    parser.add_argument(
        "--max-files",
        metavar="N",
        type=_file_count,
        default=DEFAULT_MAX_FILES,
        help=f"with --all-sheets, fail a workbook of more than N worksheets (default {DEFAULT_MAX_FILES})",
    )
    parser.add_argument(
        "--dates",
        choices=("serial", "iso"),
        default="iso",
        help=(
            "iso (default): cells whose number format shows a date or time as 2026-01-05, "
            "2026-01-05T14:30:00 or 14:30:00; serial: every value as stored, dates as serial numbers"
        ),
    )
    parser.add_argument(
        "--values",
        choices=("stored", "formatted"),
        default="stored",
        help=(
            "stored (default): values as the file stores them; formatted: each number as its cell's number "
            "format shows it in Excel (12.50%%, $1,234.50, 02134, 1/5/2026)"
        ),
    )
    parser.add_argument(
        "--layout",
        choices=("rectangle", "cells"),
        default="rectangle",
        help=(
            "rectangle (default): line N is row N, missing rows as empty lines and every line padded to the "
            "last column with a value; cells: one line per row present, as long as its last cell"
        ),
    )
    parser.add_argument(
        "-d",
        "--delimiter",
        metavar="CHAR",
        type=_delimiter,
        default=",",
        help="the character between fields (default ','); 'tab' or '\\t' for a tab",
    )
    parser.add_argument(
        "--quoting",
        choices=("minimal", "all"),
        default="minimal",
        help="minimal (default): quote fields that need it; all: quote every field",
    )
    parser.add_argument("--crlf", action="store_true", help="end lines with CR LF instead of LF")
    parser.add_argument("--bom", action="store_true", help="write the UTF-8 byte order mark first, for Excel")
    parser.add_argument(
        "--numbers",
        choices=("stored", "shortest"),
        default="stored",
        help="stored (default): numbers as the file stores them; shortest: as the shortest text of their value (631.07)",
    )
    parser.add_argument(
        "--max-bytes",
        metavar="N",
        type=byte_count,
        default=None,
        help=(
            "fail a workbook whose CSV (with --all-sheets, of all its sheets together) would pass N bytes, "
            "writing nothing for it; K, M, G suffixes are powers of 1024"
        ),
    )
    parser.add_argument(
        "--force",
        action="store_true",
        help=(
            "let -o replace an existing workbook (a ZIP or OLE file, or a name ending in .xlsx, .xlsm, .xltx, "
            ".xltm, .xls, .xlsb or .ods), which is refused otherwise"
        ),
    )
    parser.add_argument(
        "-q", "--quiet", action="store_true", help="no progress bar and no summary line; failures are still reported"
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    return parser
