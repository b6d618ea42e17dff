"""Types of sheetmill._native, the package's conversion core."""

import os
from collections.abc import Callable
from typing import Any

class OutputLimitError(ValueError):
    """The CSV would pass max_bytes."""

class LimitError(ValueError):
    """The input passed one of the core's limits; the message names it."""

class TimeLimitError(ValueError):
    """Reading a metadata part took longer than the time given; the message is the part's name."""

class EncodingError(RuntimeError):
    """A worksheet or shared strings in an encoding not read natively; args
    are (member, declared encoding)."""

    args: tuple[str, str]

class Cancelled(RuntimeError):
    """The conversion's Cancel token was cancelled."""

class Cancel:
    """A flag that stops the conversions it is given to, from any thread."""

    def __init__(self) -> None: ...
    def cancel(self) -> None: ...
    @property
    def cancelled(self) -> bool: ...

def read_file(path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> bytes: ...
def member(archive: Any, name: str, limit: int = 268435456) -> bytes | None: ...
def duplicate_member(archive: Any) -> str | None: ...
def plain_elements(
    data: bytes,
    wanted: tuple[str, ...],
    run: int,
    elements: int,
    depth: int,
    seconds: float = ...,
    part: str = "",
) -> list[tuple[str, str, str, dict[str, str]]] | None: ...
def plain_attributes(
    data: bytes,
    local: str,
    keys: tuple[str, ...],
    run: int,
    elements: int,
    depth: int,
    seconds: float = ...,
    part: str = "",
) -> list[tuple[str | None, ...]] | None: ...
def plain_styles(
    data: bytes, run: int, elements: int, depth: int, seconds: float = ..., part: str = ""
) -> tuple[list[tuple[str | None, str | None]], tuple[str | None, ...], bytes] | None: ...

Outline = tuple[str, bool, str | None, str | None, tuple[tuple[str, str, str, str | None, str | None], ...]]

def workbook_outline(
    archive: Any, part_bytes: int, run: int, elements: int, depth: int, sheets: int, seconds: float = ...
) -> Outline | None: ...
def convert_first_worksheet(
    path: str,
    part_bytes: int,
    run: int,
    elements: int,
    depth: int,
    sheets: int,
    seconds: float,
    rectangle: bool,
    delimiter: str,
    quote_all: bool,
    crlf: bool,
    bom: bool,
    shortest: bool,
    dates: bool = False,
    builtin: bytes = b"",
    classify: Callable[[str], int] | None = None,
    code_bytes: int = 0,
    cancel: Cancel | None = None,
) -> bytes | bool | None: ...
def convert(
    archive: Any,
    sheet: str,
    strings: str | None,
    date_kinds: bytes | None,
    date1904: bool,
    max_bytes: int | None,
    write: Callable[[bytes], object] | None,
    workers: int = 0,
    window: int = 0,
    piece: int = 0,
    *,
    cancel: Cancel | None = None,
    layout: str = "cells",
    width: int | None = None,
    delimiter: str = ",",
    quoting: str = "minimal",
    lineterminator: str = "\n",
    bom: bool = False,
    numbers: str = "stored",
    rewind: Callable[[], object] | None = None,
    sheet_text: bytes | None = None,
    strings_text: bytes | None = None,
    formats: list[str] | None = None,
) -> bytes | int: ...
def builtin_format_code(id: int) -> str: ...

class RowsOutOfOrderError(ValueError):
    """A sheet read as a table whose rows are not in ascending order."""

class Table:
    """A sheet surveyed for an Arrow table: its columns' kinds and header."""

    @property
    def header_row(self) -> int: ...
    @property
    def first_row(self) -> int: ...
    @property
    def last_row(self) -> int: ...
    @property
    def width(self) -> int: ...
    @property
    def names(self) -> list[str]: ...
    def type_of(self, column: int) -> str: ...
    def schema(self, columns: list[int], names: list[str]) -> object: ...
    def stream(self, columns: list[int], names: list[str], batch_rows: int) -> object: ...

def survey_table(
    archive: object,
    sheet: str,
    strings: str | None,
    date_kinds: bytes | None,
    date1904: bool,
    *,
    formats: tuple[str, ...] | list[str] | None = None,
    header: bool = True,
    skip_rows: int = 0,
    n_rows: int | None = None,
    cancel: Cancel | None = None,
    sheet_text: bytes | None = None,
    strings_text: bytes | None = None,
    workers: int = 0,
    window: int = 0,
) -> Table: ...
