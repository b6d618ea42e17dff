"""The conversion of one sheet: which sheet a reference names, what the
native scanner needs to know of it (its part, the shared strings, the date
styles), and the native call with its errors worded for people."""

from __future__ import annotations

import tempfile
from collections.abc import Callable
from dataclasses import dataclass
from typing import Literal

from . import _errors, _limits, _native
from ._destination import Rewindable
from ._errors import OutputTooLarge, WorkbookError
from ._format import DEFAULT, Format
from ._interrupt import interruptible
from ._source import Buffer
from ._workbook import Sheet, date_kinds, sheet_part
from ._workbook import Workbook as Metadata

__all__ = ["Dates", "NameOrPosition", "OutputTooLarge", "SheetRef"]


SheetRef = int | str | None


class NameOrPosition(str):
    """A sheet named on a command line: the sheet of that name, or when none
    has it and the text is a whole number, the sheet at that position."""

Dates = Literal["serial", "iso"]


def member_reader(archive: Buffer, label: str) -> Callable[[str], bytes | None]:
    return _errors.member_reader(archive, label)


def _described(sheets: tuple[Sheet, ...]) -> str:
    if not sheets:
        return "the workbook has no sheets"
    listed = ", ".join(
        f"{sheet.name!r}" if sheet.kind == "worksheet" else f"{sheet.name!r} ({sheet.kind})" for sheet in sheets
    )
    return f"the workbook has {listed}"


def choose(workbook: Metadata, sheet: SheetRef, label: str) -> Sheet:
    sheets = workbook.sheets
    if sheet is None:
        for candidate in sheets:
            if candidate.kind == "worksheet":
                return candidate
        raise WorkbookError(f"{label}: no worksheet; {_described(sheets)}")
    if isinstance(sheet, bool) or not isinstance(sheet, (int, str)):
        raise TypeError(f"sheet must be None, an int or a str, not {type(sheet).__name__}")
    if isinstance(sheet, int):
        if not -len(sheets) <= sheet < len(sheets):
            raise WorkbookError(f"{label}: no sheet at position {sheet}; {_described(sheets)}")
        chosen = sheets[sheet]
    else:
        exact = [candidate for candidate in sheets if candidate.name == sheet]
        # Excel keeps names unique regardless of case.
        folded = [candidate for candidate in sheets if candidate.name.lower() == sheet.lower()]
        matches = exact or folded
        if not matches and isinstance(sheet, NameOrPosition):
            try:
                position = int(sheet)
            except ValueError:
                pass
            else:
                return choose(workbook, position, label)
        if not matches:
            raise WorkbookError(f"{label}: no sheet named {sheet!r}; {_described(sheets)}")
        chosen = matches[0]
    if chosen.kind == "chartsheet":
        raise WorkbookError(f"{label}: sheet {chosen.name!r} is a chartsheet, not a worksheet; {_described(sheets)}")
    sheet_part(workbook, chosen, label)
    return chosen


@dataclass(frozen=True)
class Target:
    """What the native conversion needs for one sheet."""

    sheet: Sheet
    strings: str | None
    date_kinds: bytes | None
    date1904: bool
    found: bool
    # values="formatted": one number format code per cell style.
    formats: tuple[str, ...] | None = None


def target_error(error: Exception, archive: Buffer, label: str, target: Target) -> Exception:
    """The package's error for one the native reading of `target` raised
    (the error itself when it is not the core's)."""
    return _errors.conversion_error(
        error,
        archive,
        label,
        sheet_name=target.sheet.name,
        part=target.sheet.part,
        strings=target.strings,
        found=target.found,
    )


def styles_kinds(archive: Buffer, label: str, metadata: Metadata) -> bytes | None:
    """One byte per cell style saying whether it shows a date or time, or
    None when the workbook has no styles."""
    if metadata.styles is None:
        return None
    styles = member_reader(archive, label)(metadata.styles)
    return None if styles is None else date_kinds(styles, metadata.styles, label)


def check_limit(max_bytes: int | None) -> None:
    if max_bytes is None:
        return
    if isinstance(max_bytes, bool) or not isinstance(max_bytes, int):
        raise TypeError(f"max_bytes must be None or an int, not {type(max_bytes).__name__}")
    if max_bytes < 0:
        raise ValueError(f"max_bytes must not be negative, not {max_bytes}")


def _nothing() -> None:
    pass


def transcoded(archive: Buffer, label: str, part: str, encoding: str) -> bytes:
    """The text of `part`, which declares `encoding` (one the native core does
    not read), as UTF-8 without its XML declaration, for the native core to
    read in its place. Python's codecs decode it, characters they cannot
    decode becoming U+FFFD; an encoding they do not know (or one that is not
    a text encoding) is a WorkbookError. The part is held whole, with its
    text as a str and as UTF-8: about 3 to 6 times its inflated size, which
    TRANSCODED_PART_BYTES bounds."""
    try:
        # Refuses the codecs that are not text encodings (base64, zlib, ...).
        b" ".decode(encoding, "replace")
    except LookupError:
        raise WorkbookError(f"{label}: {part} declares the encoding {encoding!r}, which is not read") from None
    raw = _native.member(archive, part, _limits.TRANSCODED_PART_BYTES)
    if raw is None:
        raise WorkbookError(f"{label}: {part} not found")
    text = raw.decode(encoding, "replace")
    del raw
    text = text.removeprefix("\ufeff")
    if text.startswith("<?xml"):
        end = text.find("?>")
        if end >= 0:
            text = text[end + 2 :]
    return text.encode("utf-8", "replace")


# A spool is copied to its destination in pieces of this size.
_COPY_PIECE = 1 << 20


def run(
    archive: Buffer,
    label: str,
    target: Target,
    max_bytes: int | None,
    write: Callable[[bytes], object] | None,
    cancel: _native.Cancel | None = None,
    fmt: Format = DEFAULT,
) -> bytes | int:
    """The native conversion of one sheet, its errors led by `label`.

    A rectangle's width is known for sure only at the end: when the sheet's
    dimension proves wrong, the conversion runs again at the right width.
    Bytes are made again; a destination that can start over (the temporary
    file behind a path) is rewound; any other is written from a temporary
    spool once the CSV is complete, since what reached it cannot be taken
    back."""
    texts: dict[str, bytes] = {}

    def run(sink: Callable[[bytes], object] | None, rewind: Callable[[], None] | None) -> bytes | int:
        def native(token: _native.Cancel | None) -> bytes | int:
            while True:
                try:
                    return _native.convert(
                        archive,
                        target.sheet.part,
                        target.strings,
                        target.date_kinds,
                        target.date1904,
                        max_bytes,
                        sink,
                        cancel=token,
                        options=fmt,
                        rewind=rewind,
                        sheet_text=texts.get("sheet_text"),
                        strings_text=texts.get("strings_text"),
                        formats=target.formats,
                    )
                except _native.EncodingError as exc:
                    # Raised before any CSV is written: the part is transcoded
                    # here and the conversion starts again with it.
                    part, encoding = exc.args
                    key = "sheet_text" if part == target.sheet.part and "sheet_text" not in texts else "strings_text"
                    if key in texts:
                        raise
                    texts[key] = transcoded(archive, label, part, encoding)

        # Started over after a signal whose handler returned: bytes are made
        # afresh, a file is rewound; a file object keeps what it was given.
        return interruptible(native, cancel, _nothing if sink is None else rewind)

    try:
        if write is None or fmt.layout != "rectangle" or isinstance(write, Rewindable):
            return run(write, write.rewind if isinstance(write, Rewindable) else None)
        with tempfile.TemporaryFile() as spool:

            def start_over() -> None:
                spool.seek(0)
                spool.truncate()

            written = run(spool.write, start_over)
            spool.seek(0)
            while piece := spool.read(_COPY_PIECE):
                write(piece)
            return written
    except (ValueError, RuntimeError) as exc:
        translated = target_error(exc, archive, label, target)
        if translated is exc:
            raise
        raise translated from None
