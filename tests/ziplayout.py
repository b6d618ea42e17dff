"""ZIP archives laid out field by field, so that tests can bend any one field.

Each record is packed from a list of (format, value) pairs with the field's
name beside it; `build_archive` puts local headers, data, central directory
and end record together and returns the bytes with the offsets it used.
"""

from __future__ import annotations

import dataclasses
import struct
import zlib


def pack(fields: list[tuple[str, int]]) -> bytes:
    return b"".join(struct.pack("<" + fmt, value) for fmt, value in fields)


def raw_deflate(data: bytes, level: int = 6) -> bytes:
    compressor = zlib.compressobj(level, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush()


@dataclasses.dataclass
class Member:
    name: bytes
    content: bytes  # the uncompressed bytes
    method: int = 8  # 0 stored, 8 deflate; others are written like stored data
    stored: bytes | None = None  # the bytes written as data; default from content and method
    compressed_size: int | None = None  # central directory values; default: the truth
    uncompressed_size: int | None = None
    local_extra: bytes = b""
    central_extra: bytes = b""
    comment: bytes = b""
    flags: int = 0
    local_name: bytes | None = None  # name in the local header; default: name
    local_header_offset: int | None = None  # override of the central record's pointer
    crc: int | None = None  # CRC-32 in every header; default: that of content

    def checksum(self) -> int:
        return zlib.crc32(self.content) if self.crc is None else self.crc

    def data(self) -> bytes:
        if self.stored is not None:
            return self.stored
        return raw_deflate(self.content) if self.method == 8 else self.content


def shared_fields(m: Member) -> list[tuple[str, int]]:
    """The run of fields that local and central headers have in common."""
    return [
        ("H", 20),                     # version needed to extract
        ("H", m.flags),                # general purpose bit flag
        ("H", m.method),               # compression method
        ("H", 0),                      # last modification time
        ("H", 0x21),                   # last modification date
        ("I", m.checksum()),           # CRC-32
    ]


def local_header(m: Member, data: bytes) -> bytes:
    name = m.name if m.local_name is None else m.local_name
    return pack([
        ("I", 0x04034B50),             # local file header signature
        *shared_fields(m),
        ("I", 0 if m.flags & 8 else len(data)),       # compressed size (0 with a data descriptor)
        ("I", 0 if m.flags & 8 else len(m.content)),  # uncompressed size
        ("H", len(name)),              # file name length
        ("H", len(m.local_extra)),     # extra field length
    ]) + name + m.local_extra


def data_descriptor(m: Member, data: bytes) -> bytes:
    return pack([
        ("I", 0x08074B50),             # optional descriptor signature
        ("I", m.checksum()),           # CRC-32
        ("I", len(data)),              # compressed size
        ("I", len(m.content)),         # uncompressed size
    ])


def central_header(m: Member, data: bytes, local_offset: int) -> bytes:
    return pack([
        ("I", 0x02014B50),             # central file header signature
        ("H", 0x031E),                 # version made by
        *shared_fields(m),
        ("I", len(data) if m.compressed_size is None else m.compressed_size),
        ("I", len(m.content) if m.uncompressed_size is None else m.uncompressed_size),
        ("H", len(m.name)),            # file name length
        ("H", len(m.central_extra)),   # extra field length
        ("H", len(m.comment)),         # file comment length
        ("H", 0),                      # disk number start
        ("H", 0),                      # internal file attributes
        ("I", 0),                      # external file attributes
        ("I", local_offset if m.local_header_offset is None else m.local_header_offset),
    ]) + m.name + m.central_extra + m.comment


def end_record(count: int, cd_size: int, cd_offset: int, comment: bytes = b"") -> bytes:
    return pack([
        ("I", 0x06054B50),  # end of central directory signature
        ("H", 0),           # number of this disk
        ("H", 0),           # disk where the central directory starts
        ("H", count),       # records on this disk
        ("H", count),       # total records
        ("I", cd_size),     # size of the central directory
        ("I", cd_offset),   # offset of the central directory
        ("H", len(comment)),  # comment length
    ]) + comment


def zip64_extra(*values: int, header_id: int = 0x0001, size: int | None = None) -> bytes:
    """A ZIP64 extended information field holding 8-byte `values` in order."""
    body = b"".join(struct.pack("<Q", v) for v in values)
    return pack([
        ("H", header_id),                          # header id: 1 for ZIP64
        ("H", len(body) if size is None else size),  # data size, as claimed
    ]) + body


def zip64_end(count: int, cd_size: int, cd_offset: int, record_offset: int) -> bytes:
    """A ZIP64 end of central directory record at `record_offset`, then its locator."""
    record = pack([
        ("I", 0x06064B50),  # ZIP64 end of central directory signature
        ("Q", 44),          # size of the rest of this record
        ("H", 0x031E),      # version made by
        ("H", 45),          # version needed to extract
        ("I", 0),           # number of this disk
        ("I", 0),           # disk where the central directory starts
        ("Q", count),       # records on this disk
        ("Q", count),       # total records
        ("Q", cd_size),     # size of the central directory
        ("Q", cd_offset),   # offset of the central directory
    ])
    locator = pack([
        ("I", 0x07064B50),      # ZIP64 end of central directory locator signature
        ("I", 0),               # disk holding the ZIP64 end record
        ("Q", record_offset),   # offset of the ZIP64 end record
        ("I", 1),               # total number of disks
    ])
    return record + locator


@dataclasses.dataclass
class Layout:
    data: bytes
    data_offsets: list[int]  # where each member's data starts
    cd_offset: int


def build_archive(
    members: list[Member],
    *,
    count: int | None = None,
    cd_offset: int | None = None,
    comment: bytes = b"",
    trailer: bytes = b"",
    leading: bytes = b"",
    zip64: dict[str, int] | None = None,
) -> Layout:
    """Archive bytes: `leading`, local records, central directory, end record, `trailer`.

    With `zip64`, a ZIP64 end record and locator stand before the end record,
    whose count and offset are then saturated; the dict may override the
    ZIP64 record's "count" and "cd_offset" and the locator's "record_offset".
    """
    out = bytearray(leading)
    offsets, starts = [], []
    for m in members:
        data = m.data()
        offsets.append(len(out))
        out += local_header(m, data)
        starts.append(len(out))
        out += data
        if m.flags & 8:
            out += data_descriptor(m, data)
    directory = bytearray()
    for m, offset in zip(members, offsets):
        directory += central_header(m, m.data(), offset)
    real_cd_offset = len(out)
    out += directory
    if zip64 is not None:
        out += zip64_end(
            zip64.get("count", len(members)),
            len(directory),
            zip64.get("cd_offset", real_cd_offset),
            zip64.get("record_offset", len(out)),
        )
        count, cd_offset = 0xFFFF, 0xFFFFFFFF
    out += end_record(
        len(members) if count is None else count,
        len(directory),
        real_cd_offset if cd_offset is None else cd_offset,
        comment,
    )
    out += trailer
    return Layout(bytes(out), starts, real_cd_offset)
