"""convert_to: the CSV written as it is produced, into a path or a file object.

A failure, whether of the workbook or of the destination, and wherever in the
stream it is found, ends the call with an exception, leaves no partial file
behind a path and makes no further write to a file object.
"""

from __future__ import annotations

import gc
import io
import os
from pathlib import Path
from typing import Any

import pytest

import _sheetmill
import sheetmill
from sheetmill import _native
from workbooks import sheet_xml, sst_xml, workbook_bytes
from ziplayout import Member, build_archive, raw_deflate

SHEET = "xl/worksheets/sheet1.xml"
BODY = "".join(f'<row r="{i}"><c r="A{i}" t="s"><v>{i % 3}</v></c><c r="B{i}"><v>{i}</v></c></row>'
               for i in range(1, 30001))
STRINGS = sst_xml(["<t>zero</t>", "<t>one, two</t>", "<t>three</t>"])
GOOD = workbook_bytes(sheet_xml(BODY), STRINGS)


def corrupt_late(content: bytes) -> bytes:
    data = bytearray(raw_deflate(content, level=1))
    for at in range(len(data) * 3 // 4, len(data) * 3 // 4 + 8):
        data[at] ^= 0xA5  # three quarters in: many windows convert first
    return bytes(data)


BAD = build_archive([
    Member(b"xl/sharedStrings.xml", STRINGS),
    Member(SHEET.encode(), sheet_xml(BODY), stored=corrupt_late(sheet_xml(BODY))),
]).data


@pytest.fixture(scope="module")
def expected(tmp_path_factory: pytest.TempPathFactory) -> bytes:
    path = tmp_path_factory.mktemp("book") / "good.xlsx"
    path.write_bytes(GOOD)
    return _sheetmill.convert(path)


class Recorder:
    """A file object that keeps what it is given and fails on write number `fail_at`."""

    def __init__(self, fail_at: int | None = None) -> None:
        self.pieces: list[bytes] = []
        self.fail_at = fail_at

    def write(self, data: bytes) -> int:
        if self.fail_at is not None and len(self.pieces) + 1 == self.fail_at:
            self.pieces.append(b"")
            raise OSError(28, "No space left on device")
        self.pieces.append(bytes(data))
        return len(data)


def test_pieces_arrive_in_order_and_add_up(expected: bytes) -> None:
    sink = Recorder()
    written = _native.convert(GOOD, SHEET, "xl/sharedStrings.xml", None, False, None, sink.write, 2, 4096)
    assert len(sink.pieces) > 10  # streamed, not written at the end
    assert b"".join(sink.pieces) == expected and written == len(expected)


@pytest.mark.parametrize("fail_at", [1, 2, 7])
@pytest.mark.parametrize("workers", [1, 2, 4])
def test_a_failing_writer_gets_no_further_writes(fail_at: int, workers: int) -> None:
    sink = Recorder(fail_at)
    with pytest.raises(OSError, match="No space left"):
        _native.convert(GOOD, SHEET, "xl/sharedStrings.xml", None, False, None, sink.write, workers, 4096)
    assert len(sink.pieces) == fail_at


@pytest.mark.parametrize("workers", [1, 2, 4])
def test_a_stream_failing_late_writes_nothing_more(workers: int, expected: bytes) -> None:
    sink = Recorder()
    with pytest.raises(RuntimeError, match="^decompress failed$"):
        _native.convert(BAD, SHEET, "xl/sharedStrings.xml", None, False, None, sink.write, workers, 4096)
    # What came before the damage was written as it came; DEFLATE carries no
    # check, so rows decoded from the damaged bytes may precede the error too.
    written = b"".join(sink.pieces)
    assert written[:10000] == expected[:10000]


def closed_file() -> Any:
    stream = io.BytesIO()
    stream.close()
    return stream


@pytest.mark.parametrize("make, error", [
    # a full device: the kernel refuses every write
    (lambda: open("/dev/full", "wb", buffering=0), OSError),
    (closed_file, ValueError),
    (lambda: Recorder(fail_at=1), OSError),
])
def test_file_object_destinations_that_fail(make: Any, error: type[Exception]) -> None:
    destination = make()
    try:
        with pytest.raises(error):
            sheetmill.convert_to(io.BytesIO(GOOD), destination)
    finally:
        close = getattr(destination, "close", None)
        if close is not None:
            close()


def test_failed_conversion_leaves_the_old_file_and_no_temporary(tmp_path: Path, expected: bytes) -> None:
    source = tmp_path / "bad.xlsx"
    source.write_bytes(BAD)
    target = tmp_path / "out.csv"
    target.write_bytes(b"old contents\n")
    target.chmod(0o640)
    with pytest.raises(sheetmill.WorkbookError, match="is damaged"):
        sheetmill.convert_to(source, target)
    assert target.read_bytes() == b"old contents\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.xlsx", "out.csv"]
    # and a good one replaces it whole, keeping its mode
    good = tmp_path / "good.xlsx"
    good.write_bytes(GOOD)
    assert sheetmill.convert_to(good, target) == len(expected)
    assert target.read_bytes() == expected
    assert target.stat().st_mode & 0o777 == 0o640


def test_new_files_take_the_umask(tmp_path: Path) -> None:
    old = os.umask(0o027)
    try:
        sheetmill.convert_to(io.BytesIO(GOOD), tmp_path / "new.csv")
    finally:
        os.umask(old)
    assert (tmp_path / "new.csv").stat().st_mode & 0o777 == 0o640


@pytest.mark.parametrize("target", ["missing-folder/out.csv", "."])
def test_unwritable_path_destinations(tmp_path: Path, target: str) -> None:
    with pytest.raises(OSError):
        sheetmill.convert_to(io.BytesIO(GOOD), tmp_path / target)
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".sheetmill-")] == []


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_memory_stays_flat_over_thousands_of_calls(tmp_path: Path) -> None:
    small_body = "".join(f'<row><c t="s"><v>{i % 3}</v></c><c><v>{i}</v></c></row>' for i in range(2000))
    small = workbook_bytes(sheet_xml(small_body), STRINGS)

    def round_trip() -> None:
        sheetmill.convert_to(io.BytesIO(small), io.BytesIO())
        sheetmill.convert_to(io.BytesIO(small), tmp_path / "out.csv")
        for destination in (Recorder(fail_at=1), closed_file()):
            try:
                sheetmill.convert_to(io.BytesIO(small), destination)
            except (OSError, ValueError):
                pass
        try:
            sheetmill.convert_to(io.BytesIO(BAD), io.BytesIO())
        except sheetmill.WorkbookError:
            pass

    for _ in range(50):
        round_trip()
    gc.collect()
    before = resident_bytes()
    for _ in range(500):
        round_trip()
    gc.collect()
    growth = resident_bytes() - before
    assert growth < 32 << 20, f"resident memory grew by {growth >> 20} MiB over 2500 calls"
