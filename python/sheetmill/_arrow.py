"""Sheets as typed Arrow tables, handed over through the Arrow PyCapsule
interface: pyarrow, polars, pandas and DuckDB take the object read_arrow
returns as it is, and sheetmill needs none of them."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

from . import _errors, _native
from ._format import Format, check_format
from ._interrupt import interruptible
from ._library import Target, target_error, transcoded

__all__ = ["ArrowTable", "check_arrow_options", "column_letters", "table_of"]

# Excel's last column, XFD.
_MAX_COLUMNS = 16384


def column_letters(index: int) -> str:
    """The letters of 0-based column `index`: 0 is A, 26 is AA."""
    letters = ""
    index += 1
    while index:
        index, rest = divmod(index - 1, 26)
        letters = chr(65 + rest) + letters
    return letters


def _column_index(text: str) -> int | None:
    """The 0-based column that letters name (either case), or None."""
    if not text or len(text) > 3 or not text.isascii() or not text.isalpha():
        return None
    value = 0
    for char in text.upper():
        value = value * 26 + ord(char) - 64
    return value - 1 if value <= _MAX_COLUMNS else None


def _names(table: _native.Table, header: bool, width: int) -> list[str]:
    """The column names: the header's cells, `__UNNAMED__i` where empty, a
    repeated name suffixed as pl.read_excel suffixes it (`name_1`,
    `name_2`, ... past names already taken), or the columns' letters
    without a header."""
    if not header:
        return [column_letters(i) for i in range(width)]
    given: list[str] = table.names
    names: list[str] = []
    seen: set[str] = set()
    for i in range(width):
        name = given[i] if i < len(given) and given[i] else f"__UNNAMED__{i}"
        if name in seen:
            suffix = 1
            while f"{name}_{suffix}" in seen:
                suffix += 1
            name = f"{name}_{suffix}"
        seen.add(name)
        names.append(name)
    return names


def _selected(columns: object, names: list[str]) -> list[int]:
    """0-based sheet columns for `columns`: None for every column; a str of
    comma-separated names, letters and letter ranges ("A:C,F"); or a
    sequence of names, letters and 0-based positions. A name the header
    gives is taken before letters that spell it."""
    width = len(names)
    if columns is None:
        return list(range(width))
    items: Sequence[object]
    if isinstance(columns, str):
        items = [part.strip() for part in columns.split(",")]
    elif isinstance(columns, Sequence):
        items = columns
    else:
        raise TypeError(f"columns must be None, a str or a sequence, not {type(columns).__name__}")
    chosen: list[int] = []
    for item in items:
        if isinstance(item, bool) or not isinstance(item, (int, str)):
            raise TypeError(f"a column must be a name, letters or a position, not {type(item).__name__}")
        if isinstance(item, int):
            if not 0 <= item < _MAX_COLUMNS:
                raise ValueError(f"no column at position {item}")
            chosen.append(item)
            continue
        if item in names:
            chosen.append(names.index(item))
            continue
        first, colon, last = item.partition(":")
        start = _column_index(first.strip())
        end = _column_index(last.strip()) if colon else start
        if start is None or end is None or end < start:
            raise ValueError(f"no column named {item!r}, and not letters or a range of them")
        chosen.extend(range(start, end + 1))
    return chosen


def check_table_options(header: object, skip_rows: object, n_rows: object, batch_rows: object) -> None:
    if not isinstance(header, bool):
        raise TypeError(f"header must be a bool, not {type(header).__name__}")
    for label, value, least in (("skip_rows", skip_rows, 0), ("batch_rows", batch_rows, 1)):
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"{label} must be an int, not {type(value).__name__}")
        if value < least:
            raise ValueError(f"{label} must be at least {least}, not {value}")
    if n_rows is not None:
        if isinstance(n_rows, bool) or not isinstance(n_rows, int):
            raise TypeError(f"n_rows must be None or an int, not {type(n_rows).__name__}")
        if n_rows < 0:
            raise ValueError(f"n_rows must not be negative, not {n_rows}")


class ArrowTable:
    """One sheet as an Arrow table, its columns' types fixed by a first pass
    over the sheet. Each ``__arrow_c_stream__`` call reads the sheet again
    into record batches of ``batch_rows`` rows, built while later parts of
    the sheet decode; the stream may be dropped part-way."""

    def __init__(self, table: _native.Table, columns: list[int], names: list[str], batch_rows: int) -> None:
        self._table = table
        self._columns = columns
        self._names = names
        self._batch_rows = batch_rows

    @property
    def column_names(self) -> list[str]:
        return list(self._names)

    @property
    def types(self) -> dict[str, str]:
        """Each column's Arrow type by name: "int64", "float64", "bool",
        "date32", "timestamp[ms]", "duration[ms]" or "string"."""
        return {name: self._table.type_of(column) for name, column in zip(self._names, self._columns)}

    def __arrow_c_schema__(self) -> Any:
        return self._table.schema(self._columns, self._names)

    def __arrow_c_stream__(self, requested_schema: object = None) -> Any:
        # A requested schema is a hint the producer may pass over: the types
        # were fixed by the first pass.
        return self._table.stream(self._columns, self._names, self._batch_rows)

    def __repr__(self) -> str:
        shown = ", ".join(f"{name}: {kind}" for name, kind in self.types.items())
        return f"<sheetmill.ArrowTable {shown}>"


def table_of(
    data: memoryview,
    label: str,
    target: Target,
    *,
    header: bool,
    columns: object,
    skip_rows: int,
    n_rows: int | None,
    batch_rows: int,
) -> ArrowTable:
    """The surveyed table of `target`; the archive's bytes are held by it
    (the bytes object behind `data`, else a copy)."""
    owner = data.obj
    archive: object = owner if isinstance(owner, bytes) and len(owner) == data.nbytes else bytes(data)
    try:
        table = _survey(archive, data, label, target, header, skip_rows, n_rows)
    except _native.RowsOutOfOrderError as exc:
        raise _errors.WorkbookError(f"{label}: sheet {target.sheet.name!r}: {exc}") from None
    except (ValueError, RuntimeError) as exc:
        translated = target_error(exc, data, label, target)
        if translated is exc:
            raise
        raise translated from None
    names = _names(table, header, table.width)
    chosen = _selected(columns, names)
    chosen_names = [names[i] if i < len(names) else column_letters(i) for i in chosen]
    return ArrowTable(table, chosen, chosen_names, batch_rows)


def _survey(
    archive: object,
    data: memoryview,
    label: str,
    target: Target,
    header: bool,
    skip_rows: int,
    n_rows: int | None,
) -> _native.Table:
    texts: dict[str, bytes] = {}
    while True:
        try:
            # In the main thread Ctrl-C cancels the pass, as it does a conversion.
            return interruptible(
                lambda token: _native.survey_table(
                    archive,
                    target.sheet.part,
                    target.strings,
                    target.date_kinds,
                    target.date1904,
                    formats=target.formats,
                    header=header,
                    skip_rows=skip_rows,
                    n_rows=n_rows,
                    cancel=token,
                    sheet_text=texts.get("sheet_text"),
                    strings_text=texts.get("strings_text"),
                ),
                None,
            )
        except _native.EncodingError as exc:
            # Raised before any row is read: the part is transcoded here and
            # read again.
            part, encoding = exc.args
            key = "sheet_text" if part == target.sheet.part and "sheet_text" not in texts else "strings_text"
            if key in texts:
                raise
            texts[key] = transcoded(data, label, part, encoding)


def check_arrow_options(
    dates: object, values: object, header: object, skip_rows: object, n_rows: object, batch_rows: object
) -> Format:
    """The options of a table; its dates and values as the record every
    conversion checks them in."""
    fmt = check_format(dates=dates, values=values)
    check_table_options(header, skip_rows, n_rows, batch_rows)
    return fmt
