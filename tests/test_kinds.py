"""Files of other kinds named for what they are (sheetmill._kinds): an
encrypted workbook, an .xls, an .ods, an .xlsb, and compound files built
field by field, bent and truncated, checked against olefile."""

from __future__ import annotations

import base64
import io
import os
import random
import struct
import zipfile
from collections.abc import Callable

import msoffcrypto.format.ooxml
import olefile
import pytest
import xlsxwriter
import xlwt

from sheetmill import _kinds

ENDOFCHAIN = 0xFFFFFFFE
FATSECT = 0xFFFFFFFD
FREESECT = 0xFFFFFFFF
NOSTREAM = 0xFFFFFFFF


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


def directory_entry(name: str, kind: int, child: int = NOSTREAM, right: int = NOSTREAM) -> bytes:
    encoded = name.encode("utf-16-le") + b"\0\0" if name else b""
    return (
        encoded.ljust(64, b"\0")                 # name, UTF-16 with its NUL
        + struct.pack("<H", len(encoded))        # name length in bytes, NUL counted
        + struct.pack("<B", kind)                # 0 unused, 1 storage, 2 stream, 5 root
        + struct.pack("<B", 1)                   # colour: black
        + struct.pack("<I", NOSTREAM)            # left sibling
        + struct.pack("<I", right)               # right sibling
        + struct.pack("<I", child)               # child
        + bytes(16)                              # class id
        + struct.pack("<I", 0)                   # state bits
        + struct.pack("<QQ", 0, 0)               # creation and modification times
        + struct.pack("<I", ENDOFCHAIN)          # starting sector (empty stream)
        + struct.pack("<Q", 0)                   # stream size
    )


def compound_file(
    names: list[str],
    *,
    shift: int = 9,
    fat_count: int | None = None,
    first_directory: int = 1,
    directory_next: dict[int, int] | None = None,
    truncate: int | None = None,
) -> bytes:
    """A version 3 (512-byte sectors) or 4 (4096) compound file: sector 0 is
    the FAT, the directory follows in as many sectors as its entries need,
    the root first and then one empty stream per name, linked as right
    siblings. `directory_next` bends the FAT's chain entries."""
    size = 1 << shift
    per_sector = size // 128
    entries = [directory_entry("Root Entry", 5, child=1 if names else NOSTREAM)]
    for i, name in enumerate(names, start=1):
        entries.append(directory_entry(name, 2, right=i + 1 if i < len(names) else NOSTREAM))
    while len(entries) % per_sector:
        entries.append(directory_entry("", 0))
    directory_sectors = len(entries) // per_sector
    fat = [FATSECT] + [i + 2 for i in range(directory_sectors - 1)] + [ENDOFCHAIN]
    for sector, following in (directory_next or {}).items():
        fat[sector] = following
    fat += [FREESECT] * (size // 4 - len(fat))
    header = (
        bytes.fromhex("D0CF11E0A1B11AE1")                     # signature
        + bytes(16)                                          # class id
        + struct.pack("<HH", 0x3E, 3 if shift == 9 else 4)   # minor and major version
        + struct.pack("<H", 0xFFFE)                          # byte order
        + struct.pack("<H", shift)                           # sector shift
        + struct.pack("<H", 6)                               # mini sector shift
        + bytes(6)                                           # reserved
        + struct.pack("<I", 0 if shift == 9 else directory_sectors)  # directory sectors (version 4 only)
        + struct.pack("<I", 1 if fat_count is None else fat_count)   # FAT sectors
        + struct.pack("<I", first_directory)                 # first directory sector
        + struct.pack("<I", 0)                               # transaction signature
        + struct.pack("<I", 4096)                            # mini stream cutoff
        + struct.pack("<II", ENDOFCHAIN, 0)                  # first mini FAT sector, count
        + struct.pack("<II", ENDOFCHAIN, 0)                  # first DIFAT sector, count
        + struct.pack("<I", 0)                               # DIFAT[0]: the FAT is sector 0
        + struct.pack("<108I", *[FREESECT] * 108)            # the rest of the header's DIFAT
    )
    data = header.ljust(size, b"\0") + struct.pack(f"<{len(fat)}I", *fat) + b"".join(entries)
    return data if truncate is None else data[:truncate]


def encrypted_workbook(extra_bytes: int = 0) -> bytes:
    plain = io.BytesIO()
    book = xlsxwriter.Workbook(plain)
    sheet = book.add_worksheet()
    sheet.write(0, 0, "secret")
    if extra_bytes:
        # Incompressible text, so that the encrypted package needs more FAT
        # sectors than the header lists (a DIFAT chain).
        text = base64.b64encode(random.Random(7).randbytes(extra_bytes)).decode()
        for row, start in enumerate(range(0, len(text), 30_000), start=1):
            sheet.write(row, 0, text[start : start + 30_000])
    book.close()
    plain.seek(0)
    out = io.BytesIO()
    msoffcrypto.format.ooxml.OOXMLFile(plain).encrypt("password", out)
    return out.getvalue()


def xls_workbook() -> bytes:
    book = xlwt.Workbook()
    book.add_sheet("Sheet1").write(0, 0, 1)
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


def ods_like(mimetype: bytes) -> bytes:
    # An OpenDocument package: the mimetype member first and stored.
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr(zipfile.ZipInfo("mimetype"), mimetype)
        archive.writestr("content.xml", "<office:document-content/>", zipfile.ZIP_DEFLATED)
    return buffer.getvalue()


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
        (b"", _kinds.NOT_ZIP),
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
