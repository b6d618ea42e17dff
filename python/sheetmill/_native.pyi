"""Types of sheetmill._native, the package's conversion core."""

import os
from collections.abc import Callable
from typing import Any, Literal

DATE_NONE: int
DATE_DATE: int
DATE_TIME: int
DATE_DATETIME: int
MAIN_NAMESPACES: tuple[str, ...]
RELATIONSHIP_PREFIXES: tuple[str, ...]

FailureKind = Literal[
    "unreadable",
    "not_found",
    "damaged",
    "checksum",
    "not_a_sheet",
    "input_limit",
    "output_limit",
    "encoding",
    "cancelled",
    "time_limit",
]

class Failure(Exception):
    """A failure of the core; `kind` says which."""

    kind: FailureKind

class ReadError(Failure, RuntimeError):
    """The file or a member cannot be read as a worksheet: kind 'unreadable',
    'not_found', 'damaged', 'checksum' or 'not_a_sheet'."""

class LimitError(Failure, ValueError):
    """The input passed one of the core's limits; the message names it."""

class OutputLimitError(Failure, ValueError):
    """The CSV would pass max_bytes."""

class TimeLimitError(Failure, ValueError):
    """Reading a metadata part took longer than the time given; the message is the part's name."""

class EncodingError(Failure, RuntimeError):
    """A worksheet or shared strings in an encoding not read natively; args
    are (member, declared encoding)."""

    args: tuple[str, str]

class Cancelled(Failure, RuntimeError):
    """The conversion's Cancel token was cancelled."""

class Options:
    """The package's conversion options, checked once."""

    def __init__(
        self,
        *,
        dates: object = "serial",
        values: object = "stored",
        layout: object = "cells",
        delimiter: object = ",",
        quoting: object = "minimal",
        lineterminator: object = "\n",
        bom: object = False,
        numbers: object = "stored",
    ) -> None: ...
    @property
    def dates(self) -> Literal["serial", "iso"]: ...
    @property
    def values(self) -> Literal["stored", "formatted"]: ...
    @property
    def layout(self) -> Literal["rectangle", "cells"]: ...
    @property
    def delimiter(self) -> str: ...
    @property
    def quoting(self) -> Literal["minimal", "all"]: ...
    @property
    def lineterminator(self) -> Literal["\n", "\r\n"]: ...
    @property
    def bom(self) -> bool: ...
    @property
    def numbers(self) -> Literal["shortest", "stored"]: ...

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
    options: Options,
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
    options: Options | None = None,
    width: int | None = None,
    rewind: Callable[[], object] | None = None,
    sheet_text: bytes | None = None,
    strings_text: bytes | None = None,
    formats: tuple[str, ...] | list[str] | None = None,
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
