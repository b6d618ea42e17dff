"""Where convert_to writes: every kind of thing that can stand at a path, and
file objects that take less than they are given.

A regular file (or a new name) is replaced atomically; a link is followed and
stays; anything else is written into and stays what it was; the source itself
is refused before anything is written."""

from __future__ import annotations

import errno
import fcntl
import io
import os
import socket
import stat
import subprocess
import sys
import threading
from collections.abc import Callable
from pathlib import Path

import pytest

import sheetmill
from workbooks import sheet_xml, workbook_bytes

BODY = "".join(f'<row r="{i}"><c r="A{i}"><v>{i}</v></c><c r="B{i}" t="inlineStr"><is><t>row {i}</t></is></c></row>'
               for i in range(1, 2001))
BOOK = workbook_bytes(sheet_xml(BODY))
CSV = sheetmill.convert(BOOK)
OLD = b"old contents\n"


@pytest.fixture
def book(tmp_path: Path) -> Path:
    path = tmp_path / "book.xlsx"
    path.write_bytes(BOOK)
    return path


def leftovers(folder: Path) -> list[str]:
    return sorted(name.name for name in folder.iterdir() if name.name.startswith(".sheetmill-"))


def read_fifo(path: Path, into: list[bytes]) -> threading.Thread:
    def reader() -> None:
        with open(path, "rb") as stream:
            into.append(stream.read())

    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    return thread


# ---- paths that are replaced: regular files, new names, links to them -------


def regular(folder: Path) -> tuple[Path, Path]:
    target = folder / "out.csv"
    target.write_bytes(OLD)
    return target, target


def new_name(folder: Path) -> tuple[Path, Path]:
    return folder / "new.csv", folder / "new.csv"


def link_to_file(folder: Path) -> tuple[Path, Path]:
    (folder / "sub").mkdir()
    real = folder / "sub" / "real.csv"
    real.write_bytes(OLD)
    link = folder / "link.csv"
    link.symlink_to(real)
    return link, real


def chain_of_links(folder: Path) -> tuple[Path, Path]:
    real = folder / "real.csv"
    real.write_bytes(OLD)
    (folder / "middle.csv").symlink_to("real.csv")
    (folder / "first.csv").symlink_to("middle.csv")
    return folder / "first.csv", real


def dangling_link(folder: Path) -> tuple[Path, Path]:
    link = folder / "dangling.csv"
    link.symlink_to(folder / "made.csv")
    return link, folder / "made.csv"


REPLACED: list[Callable[[Path], tuple[Path, Path]]] = [regular, new_name, link_to_file, chain_of_links, dangling_link]


@pytest.mark.parametrize("make", REPLACED, ids=[make.__name__ for make in REPLACED])
def test_files_are_replaced_and_links_stay(book: Path, tmp_path: Path, make: Callable[[Path], tuple[Path, Path]]) -> None:
    given, real = make(tmp_path)
    was_link = given.is_symlink()
    before = real.stat().st_ino if real.exists() else None
    assert sheetmill.convert_to(book, given) == len(CSV)
    assert real.read_bytes() == CSV
    assert given.is_symlink() == was_link
    if before is not None:
        # Renamed over, not written in place: a reader of the old file keeps it whole.
        assert real.stat().st_ino != before
    # The temporary sat beside the real file, and is gone.
    assert leftovers(real.parent) == [] and leftovers(tmp_path) == []


@pytest.mark.parametrize(
    ("mode", "kept"),
    [(0o640, 0o640), (0o4755, 0o755), (0o2775, 0o775), (0o1777, 0o777), (0o7444, 0o444)],
    ids=["plain", "setuid", "setgid", "sticky", "all three"],
)
def test_a_replaced_file_keeps_its_bits_less_setuid_setgid_sticky(book: Path, tmp_path: Path, mode: int, kept: int) -> None:
    target = tmp_path / "out.csv"
    target.write_bytes(OLD)
    os.chmod(target, mode)
    sheetmill.convert_to(book, target)
    assert stat.S_IMODE(target.stat().st_mode) == kept


# ---- things that are written into and stay what they are ----------------------


def test_a_fifo_is_written_into(book: Path, tmp_path: Path) -> None:
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    got: list[bytes] = []
    reader = read_fifo(fifo, got)
    assert sheetmill.convert_to(book, fifo) == len(CSV)
    reader.join(10)
    assert got == [CSV]
    assert stat.S_ISFIFO(fifo.lstat().st_mode)
    assert leftovers(tmp_path) == []


def test_a_link_to_a_fifo_is_written_into(book: Path, tmp_path: Path) -> None:
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    link = tmp_path / "link"
    link.symlink_to(fifo)
    got: list[bytes] = []
    reader = read_fifo(fifo, got)
    sheetmill.convert_to(book, link)
    reader.join(10)
    assert got == [CSV]
    assert link.is_symlink() and stat.S_ISFIFO(fifo.lstat().st_mode)


@pytest.mark.skipif(os.geteuid() != 0, reason="mknod needs root")
def test_a_character_device_is_written_into(book: Path, tmp_path: Path) -> None:
    null = tmp_path / "null"
    # The same device as /dev/null (major 1, minor 3), made here so that a
    # fault replaces this copy and not the system's.
    os.mknod(null, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    assert sheetmill.convert_to(book, null) == len(CSV)
    result = null.lstat()
    assert stat.S_ISCHR(result.st_mode) and result.st_rdev == os.makedev(1, 3)
    assert leftovers(tmp_path) == []


def test_a_socket_is_written_into(book: Path, tmp_path: Path) -> None:
    path = tmp_path / "sock"
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(str(path))
    server.listen(1)
    got: list[bytes] = []

    def accept() -> None:
        connection, _ = server.accept()
        with connection:
            pieces = []
            while piece := connection.recv(65536):
                pieces.append(piece)
            got.append(b"".join(pieces))

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    try:
        sheetmill.convert_to(book, path)
        thread.join(10)
    finally:
        server.close()
    assert got == [CSV]
    assert stat.S_ISSOCK(path.lstat().st_mode)


@pytest.mark.parametrize("name", ["/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"])
def test_standard_output_by_name(book: Path, tmp_path: Path, name: str) -> None:
    out = tmp_path / "captured"
    script = "import sheetmill, sys; print(sheetmill.convert_to(sys.argv[1], sys.argv[2]), file=sys.stderr)"
    with open(out, "ab") as stream:
        stream.write(b"kept\n")
        stream.flush()
        result = subprocess.run(
            [sys.executable, "-c", script, str(book), name], stdout=stream, stderr=subprocess.PIPE, timeout=60, check=False
        )
    assert (result.returncode, result.stderr) == (0, f"{len(CSV)}\n".encode())
    # Written through the descriptor the shell opened, in append mode, not
    # over the file behind it.
    assert out.read_bytes() == b"kept\n" + CSV
    assert os.path.islink("/dev/stdout")


# ---- refused before anything is written ----------------------------------------


def same_path(book: Path) -> Path:
    return book


def link_to_source(book: Path) -> Path:
    link = book.parent / "link.xlsx"
    link.symlink_to(book.name)
    return link


def hard_link(book: Path) -> Path:
    other = book.parent / "other.csv"
    os.link(book, other)
    return other


def other_spelling(book: Path) -> Path:
    (book.parent / "sub").mkdir()
    return book.parent / "sub" / ".." / "." / book.name


SELVES: list[Callable[[Path], Path]] = [same_path, link_to_source, hard_link, other_spelling]


@pytest.mark.parametrize("make", SELVES, ids=[make.__name__ for make in SELVES])
@pytest.mark.parametrize("source_kind", ["path", "open file"])
def test_the_source_itself_is_refused(book: Path, make: Callable[[Path], Path], source_kind: str) -> None:
    target = make(book)
    with open(book, "rb") as stream:
        source = book if source_kind == "path" else stream
        with pytest.raises(ValueError, match="is the source workbook itself"):
            sheetmill.convert_to(source, target)
    assert book.read_bytes() == BOOK
    assert leftovers(book.parent) == []


@pytest.mark.parametrize(
    ("target", "error"),
    [("missing/out.csv", FileNotFoundError), (".", IsADirectoryError), ("dir-link", IsADirectoryError)],
)
def test_unwritable_destinations_name_the_destination(book: Path, tmp_path: Path, target: str, error: type[OSError]) -> None:
    (tmp_path / "dir-link").symlink_to(tmp_path)
    destination = tmp_path / target
    with pytest.raises(error) as raised:
        sheetmill.convert_to(book, destination)
    assert raised.value.filename == str(destination)
    assert leftovers(tmp_path) == []


def test_a_link_loop_is_an_error(book: Path, tmp_path: Path) -> None:
    (tmp_path / "a").symlink_to("b")
    (tmp_path / "b").symlink_to("a")
    with pytest.raises(OSError) as raised:
        sheetmill.convert_to(book, tmp_path / "a")
    assert raised.value.errno == errno.ELOOP
    assert (tmp_path / "a").is_symlink() and (tmp_path / "b").is_symlink()


def test_a_missing_sheet_leaves_a_device_untouched(book: Path, tmp_path: Path) -> None:
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    # No reader: opening the FIFO would block, so the sheet must be settled first.
    with pytest.raises(ValueError, match="no sheet named"):
        sheetmill.convert_to(book, fifo, sheet="Nope")


# ---- file objects that take less than they are given ---------------------------


class OneByte(io.RawIOBase):
    """A raw file that takes one byte per write() call."""

    def __init__(self, path: Path) -> None:
        self.file = io.FileIO(path, "wb")
        self.calls = 0

    def writable(self) -> bool:
        return True

    def write(self, data: object) -> int:  # type: ignore[override]
        self.calls += 1
        return self.file.write(memoryview(data)[:1])  # type: ignore[arg-type]

    def close(self) -> None:
        self.file.close()
        super().close()


def test_a_raw_file_taking_one_byte_per_call_gets_everything(tmp_path: Path) -> None:
    small = workbook_bytes(sheet_xml('<row r="1"><c r="A1" t="inlineStr"><is><t>a, "b"</t></is></c><c r="B1"><v>2</v></c></row>'))
    expected = sheetmill.convert(small)
    path = tmp_path / "out.csv"
    with OneByte(path) as destination:
        assert sheetmill.convert_to(small, destination) == len(expected)
        assert destination.calls == len(expected)
    assert path.read_bytes() == expected


class Returns:
    def __init__(self, value: object) -> None:
        self.value = value

    def write(self, data: bytes) -> object:
        return self.value


@pytest.mark.parametrize(
    ("value", "error"),
    [(None, BlockingIOError), ("all", TypeError), (-1, TypeError), (10**9, TypeError), (True, TypeError)],
)
def test_a_write_that_reports_nothing_sensible_is_an_error(value: object, error: type[Exception]) -> None:
    with pytest.raises(error):
        sheetmill.convert_to(BOOK, Returns(value))


def test_a_full_non_blocking_pipe_is_an_error_not_a_short_success() -> None:
    read_end, write_end = os.pipe()
    try:
        fcntl.fcntl(write_end, fcntl.F_SETFL, fcntl.fcntl(write_end, fcntl.F_GETFL) | os.O_NONBLOCK)
        # More CSV than a pipe holds, and nobody reading.
        big = workbook_bytes(sheet_xml(BODY * 20))
        with open(write_end, "wb", buffering=0, closefd=False) as raw:
            with pytest.raises(BlockingIOError):
                sheetmill.convert_to(big, raw)
    finally:
        os.close(read_end)
        os.close(write_end)


def test_a_pipe_reader_gets_everything() -> None:
    read_end, write_end = os.pipe()
    got: list[bytes] = []

    def drain() -> None:
        with open(read_end, "rb") as stream:
            got.append(stream.read())

    thread = threading.Thread(target=drain, daemon=True)
    thread.start()
    big = workbook_bytes(sheet_xml(BODY * 20))
    with open(write_end, "wb") as stream:
        written = sheetmill.convert_to(big, stream)
    thread.join(30)
    assert got == [sheetmill.convert(big)] and written == len(got[0])
