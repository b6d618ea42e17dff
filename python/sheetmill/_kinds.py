"""What a file that is not a readable .xlsx workbook is instead: a
password-protected workbook, an Excel 97-2003 .xls, an OpenDocument
spreadsheet, an Excel binary workbook. Asked only after a file has failed to
read as a workbook, so a real workbook never pays for it."""

from __future__ import annotations

import struct
from collections.abc import Callable
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    # New in 3.12: only the type checker reads it.
    from collections.abc import Buffer

__all__ = ["EMPTY", "ENCRYPTED", "NOT_ZIP", "ODS", "TRUNCATED", "XLS", "XLSB", "identify", "is_binary_part", "is_zip"]

ENCRYPTED = "password-protected (encrypted) workbook; decrypt it first"
XLS = "an Excel 97-2003 .xls workbook, which is not read; save it as .xlsx"
ODS = "an OpenDocument spreadsheet (.ods), which is not read; save it as .xlsx"
OPEN_DOCUMENT = "an OpenDocument file, not a spreadsheet workbook"
XLSB = "an Excel binary workbook (.xlsb), which is not read; save it as .xlsx"
NOT_ZIP = "not an xlsx workbook (not a ZIP archive)"
EMPTY = "an empty file (0 bytes), not an xlsx workbook"
TRUNCATED = (
    "a ZIP archive that ends before its end record: truncated or incomplete (still being written?)"
)

_OLE_SIGNATURE = bytes.fromhex("D0CF11E0A1B11AE1")
_OLE_HEADER = 512
_DIRECTORY_ENTRY = 128
# Sector numbers from here up mark chain ends and special sectors.
_OLE_SPECIAL = 0xFFFFFFFA
_HEADER_FAT_SECTORS = 109

_ZIP_END = b"PK\x05\x06"
# What every writer puts first: a member's local header, or the end record
# alone for an archive of no members.
_ZIP_START = (b"PK\x03\x04", b"PK\x05\x06")
# The end record is 22 bytes and may be followed by a comment of up to 65,535.
_ZIP_END_SEARCH = 22 + 0xFFFF

_ODF_MIMETYPE = b"application/vnd.oasis.opendocument"
# The mimetype member of an OpenDocument package is one short line.
_MIMETYPE_LIMIT = 1024


def _u16(data: memoryview, offset: int) -> int:
    value: int = struct.unpack_from("<H", data, offset)[0]
    return value


def _u32(data: memoryview, offset: int) -> int:
    value: int = struct.unpack_from("<I", data, offset)[0]
    return value


class _CompoundFile:
    """Just enough of an OLE compound file to walk its directory. Every sector
    number comes from the file, so each is checked against the file's size, and
    every chain walk stops after as many steps as the file has sectors: a
    looping or dangling chain ends the walk instead of running on."""

    def __init__(self, data: memoryview) -> None:
        self.data = data
        shift = _u16(data, 0x1E)
        # Version 3 files use 512-byte sectors and version 4 files 4096; any
        # other shift is read as the common 512.
        self.sector_size = 1 << (shift if shift in (9, 12) else 9)
        self.sectors = max(0, (len(data) - _OLE_HEADER) // self.sector_size + 1)
        self.entries_per_sector = self.sector_size // 4
        self.fat_sectors = self._fat_sectors()

    def _sector(self, number: int) -> memoryview | None:
        start = (number + 1) * self.sector_size
        if number >= _OLE_SPECIAL or start + self.sector_size > len(self.data):
            return None
        return self.data[start : start + self.sector_size]

    def _fat_sectors(self) -> list[int]:
        wanted = min(_u32(self.data, 0x2C), self.sectors)
        found = [_u32(self.data, 0x4C + 4 * i) for i in range(min(wanted, _HEADER_FAT_SECTORS))]
        difat = _u32(self.data, 0x44)
        steps = 0
        while len(found) < wanted and steps < self.sectors:
            sector = self._sector(difat)
            if sector is None:
                break
            for i in range(self.entries_per_sector - 1):
                if len(found) == wanted:
                    break
                found.append(_u32(sector, 4 * i))
            difat = _u32(sector, self.sector_size - 4)
            steps += 1
        return found

    def _next(self, number: int) -> int:
        index, slot = divmod(number, self.entries_per_sector)
        if index >= len(self.fat_sectors):
            return _OLE_SPECIAL
        sector = self._sector(self.fat_sectors[index])
        return _OLE_SPECIAL if sector is None else _u32(sector, 4 * slot)

    def names(self) -> list[str]:
        """The names of the directory's entries, in the directory's order."""
        names: list[str] = []
        number = _u32(self.data, 0x30)
        for _ in range(self.sectors):
            sector = self._sector(number)
            if sector is None:
                break
            for start in range(0, self.sector_size, _DIRECTORY_ENTRY):
                entry = sector[start : start + _DIRECTORY_ENTRY]
                # The name is UTF-16 with its terminating NUL counted in the
                # length, at most 32 characters.
                length = _u16(entry, 0x40)
                if 2 <= length <= 64 and length % 2 == 0:
                    names.append(bytes(entry[: length - 2]).decode("utf-16-le", "replace"))
            number = self._next(number)
        return names


def _compound_file_kind(data: memoryview) -> str:
    if len(data) < _OLE_HEADER:
        return XLS
    names = _CompoundFile(data).names()
    # Office writes an agile or standard encrypted package as the streams
    # EncryptionInfo and EncryptedPackage inside a compound file.
    if "EncryptionInfo" in names or "EncryptedPackage" in names:
        return ENCRYPTED
    return XLS


def is_zip(archive: Buffer) -> bool:
    """Whether the bytes end as a ZIP archive does, with an end record."""
    with memoryview(archive) as view, view.cast("B") as data:
        tail = bytes(data[max(0, len(data) - _ZIP_END_SEARCH) :])
    return _ZIP_END in tail


def is_binary_part(part: str) -> bool:
    """Whether a workbook part is the binary one of an .xlsb."""
    return part.lower().endswith(".bin")


def identify(archive: Buffer, member: Callable[[str, int], bytes | None]) -> str | None:
    """What the file is when it is a known kind that is not read, empty, an
    archive cut short, or not a ZIP archive at all; None for a ZIP archive of
    no known other kind.
    `member(name, limit)` returns a member's bytes when its inflated size is
    at most `limit`, else raises."""
    with memoryview(archive) as view, view.cast("B") as data:
        if not data:
            return EMPTY
        if bytes(data[: len(_OLE_SIGNATURE)]) == _OLE_SIGNATURE:
            return _compound_file_kind(data)
        start = bytes(data[:4])
    if not is_zip(archive):
        # A file copied or uploaded into a watched folder is read while it
        # is still being written: it starts as an archive and has no end yet.
        return TRUNCATED if start in _ZIP_START else NOT_ZIP
    try:
        mimetype = member("mimetype", _MIMETYPE_LIMIT)
    except Exception:  # noqa: BLE001 - a damaged or huge mimetype says nothing
        mimetype = None
    if mimetype is not None and mimetype.startswith(_ODF_MIMETYPE):
        return ODS if b"spreadsheet" in mimetype else OPEN_DOCUMENT
    try:
        binary = member("xl/workbook.bin", 0) is not None
    except Exception:  # noqa: BLE001 - too large to read here, so present
        binary = True
    return XLSB if binary else None
