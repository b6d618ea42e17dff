"""Files of other kinds than .xlsx, for the tests that name them: an
encrypted workbook (msoffcrypto-tool), an Excel 97-2003 .xls (xlwt), an
OpenDocument package, and OLE compound files laid out field by field."""

from __future__ import annotations

import base64
import io
import random
import struct
import zipfile

import msoffcrypto.format.ooxml
import xlsxwriter
import xlwt

ENDOFCHAIN = 0xFFFFFFFE
FATSECT = 0xFFFFFFFD
FREESECT = 0xFFFFFFFF
NOSTREAM = 0xFFFFFFFF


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
