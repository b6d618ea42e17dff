"""A workbook opened once: its bytes read and its metadata parsed a single
time, any number of sheets converted from it, from any number of threads.
The free functions convert, convert_to and sheets open one for each call."""

# No `from __future__ import annotations` here: help() shows these signatures
# with their annotations evaluated, so the unions are spelled out.

import os
import threading
from collections.abc import Callable, Sequence
from types import TracebackType
from typing import Literal

from . import _limits, _native
from ._arrow import ArrowTable, check_arrow_options, table_of
from ._destination import Writable, written_to
from ._errors import WorkbookError, check_members, not_a_workbook
from ._format import DEFAULT, Format, check_format
from ._formats import styles_formats
from ._library import (
    Target,
    check_limit,
    choose,
    member_reader,
    run,
    styles_kinds,
)
from ._interrupt import interruptible
from ._source import Loaded, Readable, load

from ._workbook import (
    BUILTIN_KINDS,
    FALLBACK_SHEET,
    Budget,
    Sheet,
    read_outline,
    read_workbook,
    remembered_format_kind,
)
from ._workbook import Workbook as Metadata

__all__ = ["Workbook", "convert", "convert_to", "open", "read_arrow", "sheets"]

_ARROW_DOC = """\
    Returns an ArrowTable: an object of the Arrow PyCapsule interface
    (``__arrow_c_stream__``, ``__arrow_c_schema__``) that pyarrow
    (``pa.table``), polars (``pl.DataFrame``), pandas
    (``pd.DataFrame.from_arrow``) and DuckDB take as it is. The sheet is read
    once here to fix each column's type over all its rows (int64, float64,
    bool, date32, timestamp[ms], duration[ms] or string; a column mixing
    kinds is string, each cell written as the CSV writes it; empty and error
    cells are null), and again for each stream, in batches of batch_rows
    rows.

    header
        True: the first row holding a value (past skip_rows) names the
        columns (a repeated name suffixed ``name_1``, ``name_2`` as
        pl.read_excel does, an empty one ``__UNNAMED__i``), and the data
        start after it; False: the columns are named by their letters
        and the data start at row skip_rows + 1.
    columns
        None for every column up to the last holding a value; a str of
        comma-separated names, letters and letter ranges ("A:C,F"); or a
        sequence of names, letters and 0-based positions.
    skip_rows, n_rows
        Sheet rows passed over before the header (or the data), and the most
        data rows taken (blank rows count).
    dates, values
        As for convert: dates="serial" leaves date cells as numbers;
        values="formatted" makes the cells of formatted numbers text as the
        format shows them.

    Rows keep their place: row N of the sheet is row N - first of the table,
    rows without values all null, up to the last row holding a value. Rows
    not in ascending order raise WorkbookError."""

_SOURCE_DOC = """\
    source
        The workbook: a path (str or os.PathLike[str]); the workbook's own
        contents (bytes, bytearray or memoryview); or a binary file object,
        read from its current position to its end. A seekable file object is
        put back at that position afterwards. bytes are used in place; a
        bytearray or a memoryview of anything but bytes is copied, so that
        changing it afterwards changes nothing already opened; an io.BytesIO
        is used in place without a copy, and cannot be written to until the
        Workbook is closed. A memoryview must be contiguous (TypeError)."""

_OPTIONS_DOC = """\
    sheet
        Which sheet: None (the default) for the first worksheet in tab order,
        chartsheets passed over; an int for a position among all sheets in tab
        order, chartsheets included, 0 first and negative from the end; a str
        for a name, matched exactly first and then ignoring case, as Excel
        compares names.
    dates
        "iso" (the default) writes cells whose number format shows a date or
        time as ISO 8601 (2026-01-05, 2026-01-05T14:30:00, 14:30:00);
        "serial" writes every value as stored, dates as serial numbers.
    max_bytes
        None for no cap, or the most bytes of CSV allowed (a byte order mark
        and padding included): a conversion whose output would pass it stops
        at once and raises OutputTooLarge.
    layout
        "rectangle" (the default): line N is row N of the sheet, from row 1
        to the last row with a non-empty value, a skipped row giving a line
        of empty fields, and every line has as many fields as the last
        column with a non-empty value. "cells": one line per row present,
        in document order, each as long as its last cell.
    delimiter
        The one ASCII character between fields (default ","), not '"', CR
        or LF.
    quoting
        "minimal" (the default) quotes a field holding the delimiter, '"',
        CR or LF; "all" quotes every field. Either way as Python's csv.writer.
    lineterminator
        "\n" (the default) or "\r\n" after each line; line ends inside
        quoted fields stay as they are.
    bom
        True to write the UTF-8 byte order mark first, for Excel.
    numbers
        "stored" (the default): a number cell's value as the file stores it;
        "shortest": as the shortest text that reads back as the same double
        (631.0700000000001 as 631.07, 5E-05 as 5e-05), as Python's repr.
    values
        "stored" (the default): values as the file stores them; "formatted":
        each number cell as its number format shows it in Excel (en-US):
        12.50%, $1,234.50, 02134, 1/5/2026, 2:30 PM. Cells whose format is
        General or text, strings, booleans and errors are written as with
        "stored"; a date outside Excel's range as stored. With "formatted",
        dates show as their format does, whatever `dates` says."""

_DESTINATION_DOC = """\
    destination
        A path (str or os.PathLike[str]) or a binary file object with
        write(). A file object gets the CSV piece by piece as it is produced;
        a write() that takes less than it is given is called again for the
        rest, and one that returns None (a non-blocking file with no room) is
        an error. A regular file, or a new name, is written to a temporary
        file beside it and renamed over it only when complete: a replaced
        file keeps its permission bits less setuid, setgid and sticky, and a
        failure leaves the old file and no temporary; a new file gets no
        permission bit its source file lacks. A symbolic link is followed
        and the file it names replaced; the link stays. A device, FIFO,
        socket or /dev/stdout is written into, never replaced. In a sticky,
        world-writable folder (/tmp), a link, FIFO, socket or device of
        another user (neither the caller nor the folder's owner) is refused,
        as the kernel's fs.protected_symlinks and fs.protected_fifos would;
        so is such a source path."""

_RAISES_DOC = """\
    TypeError
        A source, destination, sheet, dates or max_bytes of the wrong type.
    WorkbookError (a ValueError)
        The file is not a readable workbook: not an xlsx workbook, another
        kind of file (.xls, .xlsb, .ods, password-protected), a damaged
        member, broken metadata, no such sheet, a chartsheet, no worksheet
        at all; LimitExceeded, a WorkbookError, for a file past one of the
        limits set for files from strangers.
    OutputTooLarge (a ValueError)
        The CSV would pass max_bytes.
    ValueError
        A destination that is the source's own file, dates not "serial" or
        "iso", values not "stored" or "formatted", a negative max_bytes.
    OSError
        A path that cannot be read or written: FileNotFoundError (also for a
        destination whose folder is missing), IsADirectoryError,
        PermissionError (also for a link or FIFO another user planted in a
        shared folder); a destination that fails while written to.
    KeyboardInterrupt
        Ctrl-C while a conversion runs in the main thread: it is cancelled
        within a fraction of a second and leaves no temporary file."""


def _metadata(data: memoryview, label: str, budget: Budget | None = None, outline: bool = True) -> Metadata:
    """The workbook's metadata: the native outline when `outline` and it
    covers the package, else the long way."""
    if budget is None:
        budget = Budget()
    metadata = read_outline(data, budget, label) if outline else None
    if metadata is None:
        check_members(data, label)
        metadata = read_workbook(member_reader(data, label), label, budget)
    return metadata


class Workbook:
    """An .xlsx workbook read once, its metadata parsed once.

    Made by sheetmill.open(). Every conversion works on the bytes read then,
    so a workbook from a pipe can give several sheets. A Workbook may be used
    from several threads at once; the conversions run in parallel, with the
    interpreter lock released. Used as a context manager it is closed at the
    end of the block; close() releases the bytes (and an io.BytesIO source,
    which cannot be resized while a Workbook holds it).
    """

    def __init__(self, loaded: Loaded) -> None:
        self._data = loaded.data
        self._label = loaded.label
        self._identity = loaded.identity
        self._mode = loaded.mode
        self._lock = threading.Lock()
        self._active = 0
        self._closed = False
        self._kinds: bytes | None = None
        self._kinds_read = False
        self._formats: tuple[str, ...] | None = None
        self._formats_read = False
        try:
            self._metadata = metadata = _metadata(self._data, self._label)
            self._missing = not metadata.found and self._lacks_fallback()
        except BaseException:
            self._data.release()
            raise

    def _lacks_fallback(self) -> bool:
        try:
            return member_reader(self._data, self._label)(FALLBACK_SHEET) is None
        except WorkbookError:
            # Damaged or too large to inflate here: the member is there.
            return False

    @property
    def name(self) -> str:
        """The path the workbook was read from, or "workbook" for bytes and
        file objects: what every error message starts with."""
        return self._label

    @property
    def closed(self) -> bool:
        return self._closed

    @property
    def sheets(self) -> list[Sheet]:
        """Every sheet of the workbook in tab order, chartsheets included.

        Raises ValueError for a file that is a ZIP archive but no workbook
        (no _rels/.rels, workbook part or xl/worksheets/sheet1.xml)."""
        self._check_open()
        if self._missing:
            raise not_a_workbook(
                self._data, self._label, f"not an xlsx workbook: no _rels/.rels, workbook part or {FALLBACK_SHEET}"
            )
        return list(self._metadata.sheets)

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError(f"{self._label}: the workbook is closed")

    def _target(self, sheet: int | str | None, fmt: Format) -> Target:
        chosen = choose(self._metadata, sheet, self._label)
        kinds = None
        if fmt.dates == "iso":
            with self._lock:
                if not self._kinds_read:
                    self._kinds = styles_kinds(self._data, self._label, self._metadata)
                    self._kinds_read = True
                kinds = self._kinds
        formats = None
        if fmt.values == "formatted":
            with self._lock:
                if not self._formats_read:
                    codes = styles_formats(self._data, self._label, self._metadata)
                    self._formats = None if codes is None else tuple(codes)
                    self._formats_read = True
                formats = self._formats
        return Target(chosen, self._metadata.strings, kinds, self._metadata.date1904, self._metadata.found, formats)

    def _enter(self) -> None:
        with self._lock:
            self._check_open()
            self._active += 1

    def _leave(self) -> None:
        with self._lock:
            self._active -= 1
            if self._closed and self._active == 0:
                self._data.release()

    def _run(
        self,
        sheet: int | str | None,
        max_bytes: int | None,
        destination: "str | os.PathLike[str] | Writable | None",
        cancel: "_native.Cancel | None" = None,
        fmt: Format = DEFAULT,
    ) -> bytes | int:
        check_limit(max_bytes)
        self._enter()
        try:
            # The sheet and its styles are settled before the destination is
            # touched: a sheet that is not there must not leave an emptied
            # device or a FIFO's reader with nothing.
            target = self._target(sheet, fmt)
            if destination is None:
                return run(self._data, self._label, target, max_bytes, None, cancel, fmt)
            with written_to(destination, self._identity, self._mode) as write:
                return run(self._data, self._label, target, max_bytes, write, cancel, fmt)
        finally:
            self._leave()

    def convert(
        self,
        *,
        sheet: int | str | None = None,
        dates: Literal["serial", "iso"] = "iso",
        max_bytes: int | None = None,
        layout: Literal["rectangle", "cells"] = "rectangle",
        delimiter: str = ",",
        quoting: Literal["minimal", "all"] = "minimal",
        lineterminator: Literal["\n", "\r\n"] = "\n",
        bom: bool = False,
        numbers: Literal["stored", "shortest"] = "stored",
        values: Literal["stored", "formatted"] = "stored",
    ) -> bytes:
        fmt = check_format(layout, delimiter, quoting, lineterminator, bom, numbers, dates, values)
        result = self._run(sheet, max_bytes, None, fmt=fmt)
        assert isinstance(result, bytes)
        return result

    def convert_to(
        self,
        destination: str | os.PathLike[str] | Writable,
        *,
        sheet: int | str | None = None,
        dates: Literal["serial", "iso"] = "iso",
        max_bytes: int | None = None,
        layout: Literal["rectangle", "cells"] = "rectangle",
        delimiter: str = ",",
        quoting: Literal["minimal", "all"] = "minimal",
        lineterminator: Literal["\n", "\r\n"] = "\n",
        bom: bool = False,
        numbers: Literal["stored", "shortest"] = "stored",
        values: Literal["stored", "formatted"] = "stored",
    ) -> int:
        fmt = check_format(layout, delimiter, quoting, lineterminator, bom, numbers, dates, values)
        return self._convert_to(destination, sheet, max_bytes, fmt=fmt)

    def _convert_to(
        self,
        destination: "str | os.PathLike[str] | Writable",
        sheet: int | str | None,
        max_bytes: int | None,
        cancel: "_native.Cancel | None" = None,
        fmt: Format = DEFAULT,
    ) -> int:
        written = self._run(sheet, max_bytes, destination, cancel, fmt)
        assert isinstance(written, int)
        return written

    def read_arrow(
        self,
        *,
        sheet: int | str | None = None,
        header: bool = True,
        columns: str | Sequence[str | int] | None = None,
        skip_rows: int = 0,
        n_rows: int | None = None,
        dates: Literal["serial", "iso"] = "iso",
        values: Literal["stored", "formatted"] = "stored",
        batch_rows: int = 65536,
    ) -> ArrowTable:
        fmt = check_arrow_options(dates, values, header, skip_rows, n_rows, batch_rows)
        self._enter()
        try:
            target = self._target(sheet, fmt)
            return table_of(
                self._data,
                self._label,
                target,
                header=header,
                columns=columns,
                skip_rows=skip_rows,
                n_rows=n_rows,
                batch_rows=batch_rows,
            )
        finally:
            self._leave()

    def close(self) -> None:
        """Releases the workbook's bytes once running conversions end. Safe
        to call more than once."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            if self._active == 0:
                self._data.release()

    def __enter__(self) -> "Workbook":
        return self

    def __exit__(
        self, kind: type[BaseException] | None, value: BaseException | None, traceback: TracebackType | None
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return f"<sheetmill.Workbook {self._label!r} ({state})>"


Workbook.__module__ = "sheetmill"
Workbook.convert.__doc__ = f"""One worksheet as UTF-8 CSV bytes.

Parameters
----------
{_OPTIONS_DOC}

Returns
-------
    bytes
        The CSV, UTF-8: by default a rectangle of the sheet's rows, lines
        ended by LF, no byte order mark.

Raises
------
{_RAISES_DOC}
"""
Workbook.convert_to.__doc__ = f"""One worksheet written as CSV to `destination`.

Parameters
----------
{_DESTINATION_DOC}
{_OPTIONS_DOC}

Returns
-------
    int
        The number of bytes of CSV written.

Raises
------
{_RAISES_DOC}
"""


def open(source: str | os.PathLike[str] | bytes | bytearray | memoryview | Readable) -> Workbook:
    workbook = Workbook(load(source))
    return workbook


def _nothing() -> None:
    pass


def _cwd() -> str:
    try:
        return os.getcwd()
    except OSError:
        # A folder removed meanwhile: no absolute path, and so no quick call.
        return ""


def convert(
    source: str | os.PathLike[str] | bytes | bytearray | memoryview | Readable,
    *,
    sheet: int | str | None = None,
    dates: Literal["serial", "iso"] = "iso",
    max_bytes: int | None = None,
    layout: Literal["rectangle", "cells"] = "rectangle",
    delimiter: str = ",",
    quoting: Literal["minimal", "all"] = "minimal",
    lineterminator: Literal["\n", "\r\n"] = "\n",
    bom: bool = False,
    numbers: Literal["stored", "shortest"] = "stored",
    values: Literal["stored", "formatted"] = "stored",
) -> bytes:
    check_limit(max_bytes)
    fmt = check_format(layout, delimiter, quoting, lineterminator, bom, numbers, dates, values)
    if type(source) is not str and isinstance(source, os.PathLike):
        path = os.fspath(source)
        if isinstance(path, str):
            # As load() would take it.
            source = path
    budget = Budget()
    outline = True
    if (
        type(source) is str
        and sheet is None
        and fmt.values == "stored"
        and max_bytes is None
        and "\0" not in source
    ):
        # The common call, all native; whatever it leaves (None or False) is
        # done below, errors included, within what is left of the same time.
        # It takes only a path that follows no link (the links of any other
        # are checked below, as load() walks them).
        name = source if source.startswith("/") else os.path.join(_cwd(), source)
        quick: bytes | bool | None = None
        try:
            quick = interruptible(
                lambda token: _native.convert_first_worksheet(
                    name,
                    _limits.METADATA_PART_BYTES,
                    _limits.METADATA_RUN_BYTES,
                    _limits.METADATA_ELEMENTS,
                    _limits.METADATA_DEPTH,
                    _limits.SHEETS,
                    budget.remaining(),
                    fmt,
                    BUILTIN_KINDS,
                    remembered_format_kind,
                    _limits.FORMAT_CODE_CHARACTERS,
                    token,
                ),
                None,
                _nothing,
            )
        except _native.TimeLimitError as late:
            budget.late(source, str(late))
        if isinstance(quick, bytes):
            return quick
        # None: the outline did not cover the package, and would not now.
        outline = quick is not None
    # As open(source).convert(...), without the Workbook that one call does
    # not need: no other thread can reach these bytes.
    loaded = load(source)
    try:
        metadata = _metadata(loaded.data, loaded.label, budget, outline)
        chosen = choose(metadata, sheet, loaded.label)
        kinds = styles_kinds(loaded.data, loaded.label, metadata) if fmt.dates == "iso" else None
        codes = styles_formats(loaded.data, loaded.label, metadata) if fmt.values == "formatted" else None
        formats = None if codes is None else tuple(codes)
        target = Target(chosen, metadata.strings, kinds, metadata.date1904, metadata.found, formats)
        result = run(loaded.data, loaded.label, target, max_bytes, None, None, fmt)
    finally:
        loaded.data.release()
    assert isinstance(result, bytes)
    return result


def read_arrow(
    source: str | os.PathLike[str] | bytes | bytearray | memoryview | Readable,
    *,
    sheet: int | str | None = None,
    header: bool = True,
    columns: str | Sequence[str | int] | None = None,
    skip_rows: int = 0,
    n_rows: int | None = None,
    dates: Literal["serial", "iso"] = "iso",
    values: Literal["stored", "formatted"] = "stored",
    batch_rows: int = 65536,
) -> ArrowTable:
    check_arrow_options(dates, values, header, skip_rows, n_rows, batch_rows)
    with open(source) as workbook:
        return workbook.read_arrow(
            sheet=sheet,
            header=header,
            columns=columns,
            skip_rows=skip_rows,
            n_rows=n_rows,
            dates=dates,
            values=values,
            batch_rows=batch_rows,
        )


def convert_to(
    source: str | os.PathLike[str] | bytes | bytearray | memoryview | Readable,
    destination: str | os.PathLike[str] | Writable,
    *,
    sheet: int | str | None = None,
    dates: Literal["serial", "iso"] = "iso",
    max_bytes: int | None = None,
    layout: Literal["rectangle", "cells"] = "rectangle",
    delimiter: str = ",",
    quoting: Literal["minimal", "all"] = "minimal",
    lineterminator: Literal["\n", "\r\n"] = "\n",
    bom: bool = False,
    numbers: Literal["stored", "shortest"] = "stored",
    values: Literal["stored", "formatted"] = "stored",
) -> int:
    check_limit(max_bytes)
    fmt = check_format(layout, delimiter, quoting, lineterminator, bom, numbers, dates, values)
    with open(source) as workbook:
        return workbook._convert_to(destination, sheet, max_bytes, fmt=fmt)


def sheets(source: str | os.PathLike[str] | bytes | bytearray | memoryview | Readable) -> list[Sheet]:
    with open(source) as workbook:
        return workbook.sheets


open.__doc__ = f"""Reads a workbook once and parses its metadata once.

The Workbook returned converts any of its sheets, from any number of
threads, without reading the source again; use it as a context manager or
call close().

Parameters
----------
{_SOURCE_DOC}

Returns
-------
    Workbook

Raises
------
{_RAISES_DOC}
"""
convert.__doc__ = f"""One worksheet of an .xlsx workbook as UTF-8 CSV bytes.

Parameters
----------
{_SOURCE_DOC}
{_OPTIONS_DOC}

Returns
-------
    bytes
        The CSV, UTF-8: by default a rectangle of the sheet's rows, lines
        ended by LF, no byte order mark.

Raises
------
{_RAISES_DOC}
"""
convert_to.__doc__ = f"""One worksheet of an .xlsx workbook written as CSV to `destination`.

Parameters
----------
{_SOURCE_DOC}
{_DESTINATION_DOC}
{_OPTIONS_DOC}

Returns
-------
    int
        The number of bytes of CSV written.

Raises
------
{_RAISES_DOC}
"""
sheets.__doc__ = f"""Every sheet of an .xlsx workbook in tab order.

Parameters
----------
{_SOURCE_DOC}

Returns
-------
    list[Sheet]
        One Sheet per tab, chartsheets included: name, position, kind
        ("worksheet", "chartsheet", "dialogsheet", "macrosheet"), visibility
        ("visible", "hidden", "very hidden") and part.

Raises
------
{_RAISES_DOC}
"""
for _function in (open, convert, convert_to, sheets):
    _function.__module__ = "sheetmill"
Workbook.read_arrow.__doc__ = f"""One worksheet as a typed Arrow table.

{_ARROW_DOC}
"""
read_arrow.__doc__ = f"""One worksheet of an .xlsx workbook as a typed Arrow table.

{_SOURCE_DOC}

{_ARROW_DOC}
"""
read_arrow.__module__ = "sheetmill"
