"""sheetmill.open: a workbook read once and parsed once, over every kind of
source, shared by threads; the free functions on top of it."""

from __future__ import annotations

import inspect
import io
import pydoc
import threading
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

import sheetmill
from packages import one_cell, standard

TABS = [("First", "worksheet"), ("Chart", "chartsheet"), ("Second", "worksheet"), ("Third", "worksheet")]
ARCHIVE = standard(TABS).archive()
EXPECTED = {0: b"First\n", 2: b"Second\n", 3: b"Third\n"}


def cells(name: str) -> bytes:
    return one_cell(name)


class Reader:
    """read() alone, once: a pipe or a socket."""

    def __init__(self, data: bytes) -> None:
        self.data: bytes | None = data

    def read(self, size: int = -1, /) -> bytes:
        if self.data is None:
            raise AssertionError("read twice")
        data, self.data = self.data, None
        return data


@pytest.fixture
def path(tmp_path: Path) -> Path:
    target = tmp_path / "tabs.xlsx"
    target.write_bytes(ARCHIVE)
    return target


SOURCES: list[tuple[str, Callable[[Path], Any]]] = [
    ("path", lambda path: path),
    ("str", str),
    ("bytes", lambda path: path.read_bytes()),
    ("bytearray", lambda path: bytearray(path.read_bytes())),
    ("memoryview", lambda path: memoryview(path.read_bytes())),
    ("BytesIO", lambda path: io.BytesIO(path.read_bytes())),
    ("open file", lambda path: open(path, "rb")),  # noqa: SIM115
    ("unseekable reader", lambda path: Reader(path.read_bytes())),
]


@pytest.mark.parametrize(("kind", "make"), SOURCES, ids=[kind for kind, _ in SOURCES])
def test_one_open_gives_every_sheet(path: Path, kind: str, make: Callable[[Path], Any]) -> None:
    source = make(path)
    with sheetmill.open(source) as book:
        assert [(sheet.name, sheet.kind) for sheet in book.sheets] == TABS
        for position, csv in EXPECTED.items():
            assert book.convert(sheet=position) == csv
        assert book.convert(sheet="second") == b"Second\n"
        assert book.convert() == b"First\n"
        out = io.BytesIO()
        assert book.convert_to(out, sheet=-1) == len(b"Third\n")
        assert out.getvalue() == b"Third\n"
    assert book.closed
    with pytest.raises(ValueError, match="closed"):
        book.convert()
    if hasattr(source, "close"):
        source.close()


@pytest.mark.parametrize("kind", ["BytesIO", "open file"])
def test_free_functions_put_a_seekable_file_back(path: Path, kind: str) -> None:
    data = b"head" + path.read_bytes()
    copy = path.parent / "prefixed"
    copy.write_bytes(data)
    with (io.BytesIO(data) if kind == "BytesIO" else open(copy, "rb")) as stream:
        stream.seek(4)
        assert [sheet.name for sheet in sheetmill.sheets(stream)] == [name for name, _ in TABS]
        assert stream.tell() == 4
        assert sheetmill.convert(stream, sheet="Third") == b"Third\n"
        assert stream.tell() == 4
        assert sheetmill.convert_to(stream, io.BytesIO()) == len(b"First\n")
        assert stream.tell() == 4


def test_a_bytesio_is_held_until_close(path: Path) -> None:
    stream = io.BytesIO(path.read_bytes())
    book = sheetmill.open(stream)
    # Used in place: growing it now would move the memory under the workbook.
    with pytest.raises(BufferError):
        stream.write(b"x" * 10)
    book.close()
    book.close()
    stream.seek(0, io.SEEK_END)
    stream.write(b"x")


def test_threads_share_one_workbook_and_run_at_once(path: Path) -> None:
    book = sheetmill.open(path)
    # Each conversion's first write waits for another thread's: if the
    # workbook let one conversion run at a time, the barrier would break.
    barrier = threading.Barrier(4, timeout=30)
    results: dict[int, list[bytes]] = {}
    errors: list[BaseException] = []

    class Meeting:
        def __init__(self) -> None:
            self.pieces: list[bytes] = []

        def write(self, data: bytes) -> int:
            if not self.pieces:
                barrier.wait()
            self.pieces.append(bytes(data))
            return len(data)

    def work(number: int) -> None:
        try:
            position = list(EXPECTED)[number % 3]
            out = Meeting()
            book.convert_to(out, sheet=position, dates="iso" if number % 2 else "serial")
            results[number] = [b"".join(out.pieces), EXPECTED[position]]
            for _ in range(20):
                assert book.convert(sheet=position) == EXPECTED[position]
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(number,)) for number in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    book.close()
    assert errors == []
    assert all(got == want for got, want in results.values()) and len(results) == 4


def test_close_while_a_conversion_runs_lets_it_finish(path: Path) -> None:
    book = sheetmill.open(path.read_bytes())
    started = threading.Event()
    release = threading.Event()

    class Slow:
        def write(self, data: bytes) -> int:
            started.set()
            release.wait(30)
            return len(data)

    outcome: list[object] = []
    thread = threading.Thread(target=lambda: outcome.append(book.convert_to(Slow())))
    thread.start()
    assert started.wait(30)
    book.close()
    with pytest.raises(ValueError, match="closed"):
        book.sheets
    release.set()
    thread.join(30)
    assert outcome == [len(b"First\n")]


@pytest.mark.parametrize(
    "source",
    [b"PK\x03\x04" + b"\xab" * 1_000_000, bytearray(b"\xcd" * 1_000_000), b"not a workbook " * 100_000],
    ids=["zip-like", "bytearray", "text"],
)
def test_no_message_holds_the_source(source: bytes | bytearray) -> None:
    calls: list[Callable[[Any], object]] = [
        sheetmill.convert, sheetmill.sheets, lambda data: sheetmill.open(data).sheets, lambda data: sheetmill.open(data).convert()
    ]
    for call in calls:
        with pytest.raises(Exception) as raised:
            call(source)
        assert len(str(raised.value)) < 500, call
        assert str(raised.value).startswith("workbook")


@pytest.mark.parametrize("function", [sheetmill.open, sheetmill.convert, sheetmill.convert_to, sheetmill.sheets])
def test_help_spells_everything_out(function: Callable[..., object]) -> None:
    text = pydoc.render_doc(function, renderer=pydoc.plaintext)
    signature = str(inspect.signature(function))
    # The source's kinds, not an alias's name.
    assert "os.PathLike[str] | bytes | bytearray | memoryview" in signature
    assert "Source" not in text and "Destination" not in text
    for heading in ("Parameters", "Returns", "Raises", "source", "FileNotFoundError"):
        assert heading in text, heading


def test_workbook_methods_are_documented() -> None:
    for method in (sheetmill.Workbook.convert, sheetmill.Workbook.convert_to):
        text = pydoc.render_doc(method, renderer=pydoc.plaintext)
        assert "Parameters" in text and "max_bytes" in text and "Raises" in text
    assert "tab order" in (sheetmill.Workbook.sheets.__doc__ or "")


class BytearrayReader:
    """A file object whose read() hands out its own reusable buffer."""

    def __init__(self, buffer: bytearray) -> None:
        self.buffer = buffer

    def read(self, size: int = -1, /) -> bytearray:
        return self.buffer


def _zero(buffer: bytearray | memoryview) -> None:
    buffer[:] = bytes(len(buffer))


# (the source given to open(), how the caller then reuses the memory behind it)
REUSED: list[tuple[str, Callable[[bytearray], tuple[Any, Callable[[], None]]]]] = [
    ("bytearray", lambda buffer: (buffer, lambda: _zero(buffer))),
    ("writable memoryview", lambda buffer: (memoryview(buffer), lambda: _zero(buffer))),
    ("read-only view of a bytearray", lambda buffer: (memoryview(buffer).toreadonly(), lambda: _zero(buffer))),
    ("memoryview cast to words", lambda buffer: (memoryview(buffer)[: len(buffer) // 4 * 4].cast("I"), lambda: _zero(buffer))),
    ("reader returning a bytearray", lambda buffer: (BytearrayReader(buffer), lambda: _zero(buffer))),
]


@pytest.mark.parametrize(("kind", "make"), REUSED, ids=[kind for kind, _ in REUSED])
def test_a_workbook_keeps_what_it_read(kind: str, make: Callable[[bytearray], tuple[Any, Callable[[], None]]]) -> None:
    # Padded to a multiple of 4 so that the cast view covers the archive:
    # bytes after the end record are ignored by every ZIP reader.
    buffer = bytearray(ARCHIVE + bytes(-len(ARCHIVE) % 4))
    source, reuse = make(buffer)
    with sheetmill.open(source) as book:
        reuse()
        assert [(sheet.name, sheet.kind) for sheet in book.sheets] == TABS
        assert [book.convert(sheet=position) for position in EXPECTED] == list(EXPECTED.values())


@pytest.mark.parametrize(
    "view",
    [memoryview(ARCHIVE + ARCHIVE)[::2], memoryview(bytearray(ARCHIVE))[::-1], memoryview(ARCHIVE * 4).cast("I")[::3]],
    ids=["stepped", "reversed", "stepped words"],
)
@pytest.mark.parametrize("call", ["open", "convert", "convert_to", "sheets"])
def test_a_memoryview_that_is_not_contiguous_is_a_type_error(view: memoryview, call: str) -> None:
    calls: dict[str, Callable[[memoryview], object]] = {
        "open": sheetmill.open,
        "convert": sheetmill.convert,
        "convert_to": lambda data: sheetmill.convert_to(data, io.BytesIO()),
        "sheets": sheetmill.sheets,
    }
    with pytest.raises(TypeError, match=r"^workbook: the source memoryview is not contiguous"):
        calls[call](view)
