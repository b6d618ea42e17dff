"""Files of other kinds named for what they are (sheetmill._kinds): an
encrypted workbook, an .xls, an .ods, an .xlsb, and compound files built
field by field, bent and truncated, checked against olefile."""

from __future__ import annotations

import io
import os
import random
import struct
import zipfile
from collections.abc import Callable

import olefile
import pytest

from otherkinds import ENDOFCHAIN, compound_file, encrypted_workbook, ods_like, xls_workbook
from sheetmill import _kinds


def zip_member(archive: bytes) -> Callable[[str, int], bytes | None]:
    """Members as the package reads them for identify(): None when absent,
    an error when larger than the limit."""

    def member(name: str, limit: int) -> bytes | None:
        with zipfile.ZipFile(io.BytesIO(archive)) as opened:
            try:
                info = opened.getinfo(name)
            except KeyError:
                return None
            if info.file_size > limit:
                raise ValueError(f"{name} is larger than {limit} bytes")
            return opened.read(info)

    return member


def identify(data: bytes) -> str | None:
    return _kinds.identify(data, zip_member(data) if _kinds.is_zip(data) else lambda name, limit: None)


def test_an_encrypted_workbook() -> None:
    data = encrypted_workbook()
    assert ["EncryptionInfo"] in olefile.OleFileIO(data).listdir()
    assert identify(data) == _kinds.ENCRYPTED


@pytest.mark.slow
def test_an_encrypted_workbook_whose_fat_needs_a_difat_chain() -> None:
    # Past 109 FAT sectors of 512 bytes (about 7 MB) the FAT sectors are
    # listed in DIFAT sectors after the header's own list.
    data = encrypted_workbook(extra_bytes=9_000_000)
    header_fat, difat_count = struct.unpack_from("<I", data, 0x2C)[0], struct.unpack_from("<I", data, 0x48)[0]
    assert header_fat > 109 and difat_count > 0
    assert ["EncryptionInfo"] in olefile.OleFileIO(data).listdir()
    assert identify(data) == _kinds.ENCRYPTED


def test_an_xls_workbook() -> None:
    data = xls_workbook()
    assert olefile.OleFileIO(data).listdir() == [["Workbook"]]
    assert identify(data) == _kinds.XLS


@pytest.mark.parametrize("shift", [9, 12])
@pytest.mark.parametrize(
    ("names", "expected"),
    [
        (["EncryptionInfo", "EncryptedPackage"], _kinds.ENCRYPTED),
        # the directory's second sector (512-byte sectors hold four entries)
        (["\x06DataSpaces", "Version", "A", "B", "C", "EncryptionInfo"], _kinds.ENCRYPTED),
        (["Workbook", "\x05SummaryInformation"], _kinds.XLS),
        ([], _kinds.XLS),
        # a name that only starts like the one looked for
        (["EncryptionInfoX"], _kinds.XLS),
    ],
)
def test_compound_files_built_field_by_field(names: list[str], expected: str, shift: int) -> None:
    data = compound_file(names, shift=shift)
    # The control reads the same directory.
    assert sorted(olefile.OleFileIO(data).listdir()) == sorted([name] for name in names)
    assert identify(data) == expected


ENCRYPTED_NAMES = ["A", "B", "C", "D", "E", "EncryptionInfo"]


@pytest.mark.parametrize(
    ("label", "data"),
    [
        ("directory chain looping on its first sector", compound_file(ENCRYPTED_NAMES, directory_next={1: 1})),
        ("directory chain into a sector past the end", compound_file(ENCRYPTED_NAMES, directory_next={1: 10_000})),
        ("first directory sector past the end", compound_file(ENCRYPTED_NAMES, first_directory=0x7FFFFFFF)),
        ("first directory sector a special number", compound_file(ENCRYPTED_NAMES, first_directory=ENDOFCHAIN)),
        ("FAT sector count of 4 billion", compound_file(ENCRYPTED_NAMES, fat_count=0xFFFFFFFF)),
        ("no FAT sector", compound_file(ENCRYPTED_NAMES, fat_count=0)),
        ("cut inside the directory", compound_file(ENCRYPTED_NAMES, truncate=512 * 2 + 200)),
        ("cut inside the header", compound_file(ENCRYPTED_NAMES, truncate=300)),
        ("signature alone", bytes.fromhex("D0CF11E0A1B11AE1")),
    ],
)
def test_bent_compound_files_are_still_named(label: str, data: bytes) -> None:
    # Whatever the chains say, the walk ends, and a file whose directory
    # cannot be followed to an EncryptionInfo is taken for an .xls.
    assert identify(data) in (_kinds.ENCRYPTED, _kinds.XLS), label


def test_random_compound_files_end() -> None:
    # Megabytes of random sectors behind a real header: every chain the walk
    # follows is random, and each walk still ends.
    rng = random.Random(3)
    header = compound_file(["EncryptionInfo"])[:512]
    for _ in range(20):
        body = rng.randbytes(rng.choice([512, 4096, 2 << 20]))
        assert identify(header + body) in (_kinds.ENCRYPTED, _kinds.XLS)


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        (ods_like(b"application/vnd.oasis.opendocument.spreadsheet"), _kinds.ODS),
        (ods_like(b"application/vnd.oasis.opendocument.spreadsheet-template"), _kinds.ODS),
        (ods_like(b"application/vnd.oasis.opendocument.text"), _kinds.OPEN_DOCUMENT),
        (ods_like(b"application/zip"), None),
        (b"plain text, no archive", _kinds.NOT_ZIP),
        (b"", _kinds.EMPTY),
        (b"PK\x03\x04", _kinds.TRUNCATED),
        (b"PK\x03\x04" + os.urandom(4096).replace(b"PK", b"pk"), _kinds.TRUNCATED),
        (b"PK\x03\x05" + bytes(100), _kinds.NOT_ZIP),
        (os.urandom(4096), _kinds.NOT_ZIP),
    ],
)
def test_zip_archives_and_others(data: bytes, expected: str | None) -> None:
    assert identify(data) == expected


def test_xlsb_without_package_relationships() -> None:
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("xl/workbook.bin", b"\x83\x01\x00" * 1000)
    assert identify(buffer.getvalue()) == _kinds.XLSB


def test_a_zip_comment_after_the_end_record() -> None:
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.comment = b"x" * 65535
        archive.writestr("mimetype", "application/vnd.oasis.opendocument.spreadsheet")
    assert identify(buffer.getvalue()) == _kinds.ODS
