"""convert, convert_to and sheets: a workbook from a path or a file object,
the sheet it names, and its dates, handed to the native conversion."""

from __future__ import annotations

import io
import os
import secrets
import stat
from collections.abc import Buffer, Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Literal, Protocol

from . import _native
from ._workbook import FALLBACK_SHEET, Sheet, Workbook, date_kinds, read_workbook

__all__ = ["Dates", "NameOrPosition", "OutputTooLarge", "SheetRef", "Source", "convert", "convert_to", "sheets"]

OutputTooLarge = _native.OutputLimitError


class Writable(Protocol):
    """A binary file object to write to: only write() is used."""

    def write(self, data: bytes, /) -> object: ...


class Readable(Protocol):
    """A binary file object: only read() is used."""

    def read(self, size: int = -1, /) -> bytes: ...


Source = str | bytes | os.PathLike[str] | os.PathLike[bytes] | Readable
Destination = str | bytes | os.PathLike[str] | os.PathLike[bytes] | Writable
SheetRef = int | str | None


class NameOrPosition(str):
    """A sheet named on a command line: the sheet of that name, or when none
    has it and the text is a whole number, the sheet at that position."""

Dates = Literal["serial", "iso"]


@contextmanager
def _opened(source: Source) -> Iterator[tuple[Buffer, str]]:
    """The archive's bytes and the name errors give it: the path, or
    "workbook" for a file object."""
    if isinstance(source, (str, bytes, os.PathLike)):
        path = os.fspath(source)
        yield _native.read_file(path), os.fsdecode(path)
        return
    if isinstance(source, io.BytesIO):
        # The buffer itself, from the current position: no copy. While it is
        # exported the BytesIO cannot be resized; it is released on the way out.
        start = source.tell()
        with source.getbuffer() as whole, whole[start:] as rest:
            yield rest, "workbook"
        source.seek(0, io.SEEK_END)
        return
    read = getattr(source, "read", None)
    if not callable(read):
        raise TypeError(f"source must be a path or a binary file object, not {type(source).__name__}")
    data = read()
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"source.read() must return bytes, not {type(data).__name__}")
    yield data, "workbook"


def _labelled(exc: Exception, label: str) -> Exception:
    """The same kind of error, its message led by the workbook's name."""
    return type(exc)(f"{label}: {exc}")


def _member_reader(archive: Buffer, label: str) -> Callable[[str], bytes | None]:
    def member(name: str) -> bytes | None:
        try:
            return _native.member(archive, name)
        except RuntimeError as exc:
            if str(exc) == "decompress failed":
                raise RuntimeError(f"{label}: {name} cannot be decompressed (damaged workbook)") from None
            raise _labelled(exc, label) from None

    return member


def _described(sheets: tuple[Sheet, ...]) -> str:
    if not sheets:
        return "the workbook has no sheets"
    listed = ", ".join(
        f"{sheet.name!r}" if sheet.kind == "worksheet" else f"{sheet.name!r} ({sheet.kind})" for sheet in sheets
    )
    return f"the workbook has {listed}"


def _choose(workbook: Workbook, sheet: SheetRef, label: str) -> Sheet:
    sheets = workbook.sheets
    if sheet is None:
        for candidate in sheets:
            if candidate.kind == "worksheet":
                return candidate
        raise ValueError(f"{label}: no worksheet; {_described(sheets)}")
    if isinstance(sheet, bool) or not isinstance(sheet, (int, str)):
        raise TypeError(f"sheet must be None, an int or a str, not {type(sheet).__name__}")
    if isinstance(sheet, int):
        if not -len(sheets) <= sheet < len(sheets):
            raise ValueError(f"{label}: no sheet at position {sheet}; {_described(sheets)}")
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
                return _choose(workbook, position, label)
        if not matches:
            raise ValueError(f"{label}: no sheet named {sheet!r}; {_described(sheets)}")
        chosen = matches[0]
    if chosen.kind != "worksheet":
        raise ValueError(f"{label}: sheet {chosen.name!r} is a {chosen.kind}, not a worksheet; {_described(sheets)}")
    return chosen


@dataclass(frozen=True)
class _Target:
    sheet: Sheet
    strings: str | None
    date_kinds: bytes | None
    date1904: bool
    found: bool


def _target(archive: Buffer, label: str, sheet: SheetRef, dates: Dates) -> _Target:
    if dates not in ("serial", "iso"):
        raise ValueError(f"dates must be 'serial' or 'iso', not {dates!r}")
    member = _member_reader(archive, label)
    workbook = read_workbook(member, label)
    chosen = _choose(workbook, sheet, label)
    kinds: bytes | None = None
    if dates == "iso" and workbook.styles is not None:
        styles = member(workbook.styles)
        if styles is not None:
            kinds = date_kinds(styles, workbook.styles, label)
    return _Target(chosen, workbook.strings, kinds, workbook.date1904, workbook.found)


def _check_limit(max_bytes: int | None) -> None:
    if max_bytes is None:
        return
    if isinstance(max_bytes, bool) or not isinstance(max_bytes, int):
        raise TypeError(f"max_bytes must be None or an int, not {type(max_bytes).__name__}")
    if max_bytes < 0:
        raise ValueError(f"max_bytes must not be negative, not {max_bytes}")


def _run(
    archive: Buffer, label: str, target: _Target, max_bytes: int | None, write: Callable[[bytes], object] | None
) -> bytes | int:
    try:
        return _native.convert(
            archive, target.sheet.part, target.strings, target.date_kinds, target.date1904, max_bytes, write
        )
    except _native.OutputLimitError as exc:
        raise _labelled(exc, label) from None
    except RuntimeError as exc:
        message = str(exc)
        if message == "decompress failed":
            raise RuntimeError(f"{label}: {target.sheet.part} cannot be decompressed (damaged workbook)") from None
        if message.endswith(" not found") and target.found:
            raise RuntimeError(
                f"{label}: {target.sheet.part} not found (the workbook lists sheet {target.sheet.name!r} there)"
            ) from None
        raise _labelled(exc, label) from None


def _write(destination: Destination, produce: Callable[[Callable[[bytes], object]], bytes | int]) -> int:
    """Runs `produce` with a writer into `destination`: a path is written to
    a temporary file beside it and renamed over it only when complete (a
    replaced file keeps its permissions); a binary file object is written to
    as the CSV is produced."""
    if not isinstance(destination, (str, bytes, os.PathLike)):
        write = getattr(destination, "write", None)
        if not callable(write):
            raise TypeError(
                f"destination must be a path or a binary file object, not {type(destination).__name__}"
            )
        written = produce(write)
        assert isinstance(written, int)
        return written
    path = os.fsdecode(os.fspath(destination))
    fd, temporary = _temporary_beside(path)
    try:
        try:
            os.fchmod(fd, stat.S_IMODE(os.stat(path).st_mode))
        except FileNotFoundError:
            pass
        with open(fd, "wb") as stream:
            written = produce(stream.write)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise
    assert isinstance(written, int)
    return written


def _temporary_beside(path: str) -> tuple[int, str]:
    """A new file in the folder of `path`, open for writing. Created with mode
    0o666 less the umask, as open() creates files, so the umask never has to
    be read (reading it means setting it, which races other threads)."""
    folder = os.path.dirname(path) or "."
    while True:
        # A fixed short prefix: the target's own name may already be as long
        # as a file name can be.
        temporary = os.path.join(folder, f".sheetmill-{secrets.token_hex(8)}.tmp")
        try:
            return os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666), temporary
        except FileExistsError:
            continue


def convert(source: Source, *, sheet: SheetRef = None, dates: Dates = "serial", max_bytes: int | None = None) -> bytes:
    """One worksheet of an .xlsx workbook as UTF-8 CSV bytes."""
    _check_limit(max_bytes)
    with _opened(source) as (archive, label):
        target = _target(archive, label, sheet, dates)
        result = _run(archive, label, target, max_bytes, None)
    assert isinstance(result, bytes)
    return result


def convert_to(
    source: Source,
    destination: Destination,
    *,
    sheet: SheetRef = None,
    dates: Dates = "serial",
    max_bytes: int | None = None,
) -> int:
    """One worksheet written as CSV to `destination`; the number of bytes written."""
    _check_limit(max_bytes)
    with _opened(source) as (archive, label):
        target = _target(archive, label, sheet, dates)
        return _write(destination, lambda write: _run(archive, label, target, max_bytes, write))


def sheets(source: Source) -> list[Sheet]:
    """Every sheet of the workbook in tab order."""
    with _opened(source) as (archive, label):
        member = _member_reader(archive, label)
        workbook = read_workbook(member, label)
        if not workbook.found:
            try:
                present = member(FALLBACK_SHEET) is not None
            except RuntimeError:
                # Damaged or too large to inflate here: the member is there.
                present = True
            if not present:
                raise ValueError(
                    f"{label}: not an xlsx workbook: no _rels/.rels, workbook part or {FALLBACK_SHEET}"
                )
    return list(workbook.sheets)
