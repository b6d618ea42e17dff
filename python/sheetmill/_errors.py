"""The package's errors, and the translation of the native core's fixed
messages into them.

Every message starts with the workbook's name (its path, or "workbook" for a
source in memory) and never holds the source's bytes. `WorkbookError` is the
one class to catch for "this file is not a readable workbook";
`OutputTooLarge` says the caller's cap was reached."""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING

from . import _kinds, _limits, _native

if TYPE_CHECKING:
    # New in 3.12: only the type checker reads it.
    from collections.abc import Buffer

__all__ = [
    "LimitExceeded",
    "OutputTooLarge",
    "WorkbookError",
    "check_members",
    "conversion_error",
    "member_reader",
    "not_a_workbook",
]


class WorkbookError(ValueError):
    """The file is not a readable workbook: not a workbook at all, another
    kind of file (.xls, .xlsb, .ods, an encrypted workbook), damaged, broken
    metadata, no such sheet, or a limit passed."""

    __module__ = "sheetmill"


class LimitExceeded(WorkbookError):
    """The workbook passes one of the bounds set for files from strangers;
    the message names it."""

    __module__ = "sheetmill"


class OutputTooLarge(ValueError):
    """The CSV would pass the caller's max_bytes."""

    __module__ = "sheetmill"


# What a damaged member's message says of it, by the kind of its failure.
_DAMAGE = {
    "checksum": "its checksum does not match its content",
    "damaged": "it cannot be decompressed",
}


def _damaged(label: str, name: str, kind: str) -> WorkbookError:
    return WorkbookError(f"{label}: {name} is damaged ({_DAMAGE[kind]})")


def member_reader(archive: Buffer, label: str) -> Callable[[str], bytes | None]:
    """Reads metadata parts: a part's bytes or None when absent; a damaged or
    oversized part is a WorkbookError naming it."""

    def member(name: str) -> bytes | None:
        try:
            return _native.member(archive, name, _limits.METADATA_PART_BYTES)
        except _native.LimitError:
            raise LimitExceeded(
                f"{label}: {name} is larger than {_limits.METADATA_PART_BYTES} bytes, "
                "the limit for a metadata part"
            ) from None
        except _native.ReadError as error:
            # A member is found, inflated and checked, and fails no other way.
            raise _damaged(label, name, error.kind) from None

    return member


def check_members(archive: Buffer, label: str) -> None:
    """Two members whose names are equal as part names are compared (ASCII
    case and '\\' for '/') make a workbook that readers may read differently:
    refused."""
    duplicate = _native.duplicate_member(archive)
    if duplicate is not None:
        raise WorkbookError(
            f"{label}: the archive holds two members named {duplicate!r}, so which one is meant is ambiguous"
        )


def not_a_workbook(archive: Buffer, label: str, detail: str) -> WorkbookError:
    """The error for a file that did not read as a workbook: what it is when
    it is a known other kind, else `detail`."""
    kind = _kinds.identify(archive, lambda name, limit: _native.member(archive, name, limit))
    return WorkbookError(f"{label}: {detail if kind is None else kind}")


def conversion_error(
    error: Exception,
    archive: Buffer,
    label: str,
    *,
    sheet_name: str,
    part: str,
    strings: str | None,
    found: bool,
) -> Exception:
    """The package's error for one raised by the native conversion of the
    sheet `sheet_name` in `part`; `found` is False when the workbook had no
    metadata and the part is the guess every workbook is read with. Native
    failures are told apart by their kind alone; any other error (the
    writer's, Python's own) is returned as it is."""
    if not isinstance(error, _native.Failure):
        return error
    match error.kind:
        case "output_limit":
            return OutputTooLarge(f"{label}: {error}")
        case "input_limit":
            return LimitExceeded(f"{label}: {error}")
        case "checksum" | "damaged":
            return _damaged_member(archive, label, error.kind, part, strings)
        case "not_a_sheet":
            return WorkbookError(
                f"{label}: sheet {sheet_name!r} is in {part}, which is not a worksheet "
                "(no worksheet element at its start)"
            )
        case "not_found":
            if found:
                return WorkbookError(f"{label}: {part} not found (the workbook lists sheet {sheet_name!r} there)")
            return not_a_workbook(archive, label, f"not an xlsx workbook: no _rels/.rels, workbook part or {part}")
    # Cancelled, and an encoding the caller transcodes.
    return error


def _damaged_member(archive: Buffer, label: str, kind: str, part: str, strings: str | None) -> WorkbookError:
    """The error for a member that failed its checksum or its decoding in the
    native conversion, which does not say which of the worksheet and the
    shared strings it was: the shared strings are read again (they are
    bounded, the worksheet may not be) to tell."""
    name = part
    if strings is not None:
        try:
            _native.member(archive, strings, _limits.METADATA_PART_BYTES)
        except _native.ReadError as again:
            name, kind = strings, again.kind
        except _native.LimitError:
            # Too large to read again here: either may be the damaged one.
            name = f"{part} or {strings}"
    return _damaged(label, name, kind)
