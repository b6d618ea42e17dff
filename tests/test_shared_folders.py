"""Files in folders other users can write to, as root's scripts meet them:
links and FIFOs another user planted in a sticky, world-writable folder are
refused as the kernel's fs.protected_symlinks and fs.protected_fifos would
refuse them, whatever those are set to; what the rules allow still works.
Each case is planted as root in a temporary folder, then handed to
another uid with os.lchown."""

from __future__ import annotations

import os
import socket
import stat
import threading
from collections.abc import Callable
from pathlib import Path

import pytest

import sheetmill
from workbooks import sheet_xml, workbook_bytes

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="planting another user's files needs root")

BOOK = workbook_bytes(sheet_xml('<row r="1"><c r="A1"><v>7</v></c></row>'))
CSV = b"7\n"
VICTIM = b"root's own file\n"
# Another user, and the owner of a shared folder that is not root.
OTHER = 1000
FOLDER_OWNER = 1001
LINK_RULE = "fs.protected_symlinks"
FIFO_RULE = "fs.protected_fifos"


def shared(tmp_path: Path, mode: int = 0o1777, owner: int = 0) -> Path:
    folder = tmp_path / "shared"
    folder.mkdir()
    os.chmod(folder, mode)
    os.chown(folder, owner, owner)
    return folder


def planted_link(at: Path, to: Path, owner: int) -> Path:
    at.symlink_to(to)
    os.lchown(at, owner, owner)
    return at


def planted_fifo(at: Path, owner: int) -> Path:
    os.mkfifo(at, 0o666)
    os.chown(at, owner, owner)
    return at


def leftovers(folder: Path) -> list[str]:
    return sorted(name.name for name in folder.iterdir() if name.name.startswith(".sheetmill-"))


class FifoEnd:
    """Holds a FIFO open for reading and writing, so that opening its other
    end never waits: a wrong open fails the test instead of hanging it."""

    def __init__(self, path: Path) -> None:
        self.fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)

    def pending(self) -> bytes:
        try:
            return os.read(self.fd, 1 << 16)
        except BlockingIOError:
            return b""

    def close(self) -> None:
        os.close(self.fd)


def finishes(call: Callable[[], object], seconds: float = 20) -> BaseException | None:
    """What `call` raised, or None; fails when it is still waiting after
    `seconds` (a bound that stops a hang, not a speed assertion)."""
    outcome: list[BaseException | None] = []

    def work() -> None:
        try:
            call()
            outcome.append(None)
        except BaseException as exc:  # noqa: BLE001
            outcome.append(exc)

    thread = threading.Thread(target=work, daemon=True)
    thread.start()
    thread.join(seconds)
    assert outcome, "still waiting: a FIFO or device was opened"
    return outcome[0]


# ---- destinations ------------------------------------------------------------
# Each row: how the folder is made (mode, owner), what is planted at out.csv
# (or on the way to it), and whether convert_to writes or is refused by
# which rule. `victim` is root's file outside the folder that a link names.


def link_to_victim(folder: Path, victim: Path, owner: int) -> Path:
    return planted_link(folder / "out.csv", victim, owner)


def dangling_link(folder: Path, victim: Path, owner: int) -> Path:
    victim.unlink()
    return planted_link(folder / "out.csv", victim, owner)


def link_on_the_way(folder: Path, victim: Path, owner: int) -> Path:
    # The folder the CSV goes into is a link to where root's file is.
    planted_link(folder / "reports", victim.parent, owner)
    return folder / "reports" / victim.name


DESTINATIONS = [
    # (case, folder mode, folder owner, plant, planter, refused by)
    ("other's link", 0o1777, 0, link_to_victim, OTHER, LINK_RULE),
    ("other's dangling link", 0o1777, 0, dangling_link, OTHER, LINK_RULE),
    ("other's link to a folder on the way", 0o1777, 0, link_on_the_way, OTHER, LINK_RULE),
    ("own link", 0o1777, 0, link_to_victim, 0, None),
    ("folder owner's link", 0o1777, FOLDER_OWNER, link_to_victim, FOLDER_OWNER, None),
    ("other's link, folder not sticky", 0o777, 0, link_to_victim, OTHER, None),
    ("other's link, folder not world-writable", 0o1775, 0, link_to_victim, OTHER, None),
]


@pytest.mark.parametrize(
    ("mode", "folder_owner", "plant", "planter", "rule"),
    [row[1:] for row in DESTINATIONS],
    ids=[row[0] for row in DESTINATIONS],
)
@pytest.mark.parametrize("source_kind", ["path", "bytes"])
def test_links_planted_in_a_shared_output_folder(
    tmp_path: Path,
    mode: int,
    folder_owner: int,
    plant: Callable[[Path, Path, int], Path],
    planter: int,
    rule: str | None,
    source_kind: str,
) -> None:
    folder = shared(tmp_path, mode, folder_owner)
    victim = tmp_path / "private" / "crontab"
    victim.parent.mkdir()
    victim.write_bytes(VICTIM)
    existed = True
    destination = plant(folder, victim, planter)
    existed = victim.exists()
    book = tmp_path / "book.xlsx"
    book.write_bytes(BOOK)
    source = book if source_kind == "path" else BOOK
    if rule is None:
        assert sheetmill.convert_to(source, destination) == len(CSV)
        assert victim.read_bytes() == CSV
        return
    with pytest.raises(PermissionError) as raised:
        sheetmill.convert_to(source, destination)
    assert rule in str(raised.value)
    assert raised.value.filename == str(destination)
    assert victim.exists() == existed
    if existed:
        assert victim.read_bytes() == VICTIM
    assert leftovers(folder) == leftovers(victim.parent) == []


SPECIALS = [
    # (case, folder owner, what, owner, refused by)
    ("other's FIFO", 0, "fifo", OTHER, FIFO_RULE),
    ("other's socket", 0, "socket", OTHER, FIFO_RULE),
    ("other's device", 0, "device", OTHER, FIFO_RULE),
    ("own FIFO", 0, "fifo", 0, None),
    ("folder owner's FIFO", FOLDER_OWNER, "fifo", FOLDER_OWNER, None),
]


@pytest.mark.parametrize(
    ("folder_owner", "what", "owner", "rule"), [row[1:] for row in SPECIALS], ids=[row[0] for row in SPECIALS]
)
def test_special_files_in_a_shared_output_folder(
    tmp_path: Path, folder_owner: int, what: str, owner: int, rule: str | None
) -> None:
    folder = shared(tmp_path, owner=folder_owner)
    destination = folder / "out.csv"
    holder: FifoEnd | None = None
    server: socket.socket | None = None
    if what == "fifo":
        planted_fifo(destination, owner)
        holder = FifoEnd(destination)
    elif what == "socket":
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(str(destination))
        server.listen(1)
        os.chown(destination, owner, owner)
    else:
        os.mknod(destination, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        os.chown(destination, owner, owner)
    try:
        raised = finishes(lambda: sheetmill.convert_to(BOOK, destination))
        if rule is None:
            assert raised is None
            assert holder is not None and holder.pending() == CSV
        else:
            assert isinstance(raised, PermissionError) and rule in str(raised)
            assert raised.filename == str(destination)
            if holder is not None:
                assert holder.pending() == b""
        assert leftovers(folder) == []
    finally:
        if holder is not None:
            holder.close()
        if server is not None:
            server.close()


# ---- sources -------------------------------------------------------------------


def _read_with(call: str) -> Callable[[Path, Path], object]:
    calls: dict[str, Callable[[Path, Path], object]] = {
        "convert": lambda source, out: sheetmill.convert(source),
        "convert (str)": lambda source, out: sheetmill.convert(str(source)),
        "sheets": lambda source, out: sheetmill.sheets(source),
        "convert_to": lambda source, out: sheetmill.convert_to(source, out),
    }
    return calls[call]


SOURCES = [
    # (case, folder mode, what is planted, its owner, refused by)
    ("other's link to a root-only workbook", 0o1777, "link", OTHER, LINK_RULE),
    ("own link", 0o1777, "link", 0, None),
    ("other's link, folder not sticky", 0o777, "link", OTHER, None),
    ("other's FIFO", 0o1777, "fifo", OTHER, FIFO_RULE),
]


@pytest.mark.parametrize(
    ("mode", "what", "owner", "rule"), [row[1:] for row in SOURCES], ids=[row[0] for row in SOURCES]
)
@pytest.mark.parametrize("call", ["convert", "convert (str)", "sheets", "convert_to"])
def test_sources_planted_in_a_shared_folder(
    tmp_path: Path, mode: int, what: str, owner: int, rule: str | None, call: str
) -> None:
    folder = shared(tmp_path, mode)
    secret = tmp_path / "secret.xlsx"
    secret.write_bytes(BOOK)
    os.chmod(secret, 0o600)
    source = folder / "upload.xlsx"
    holder = None
    if what == "link":
        planted_link(source, secret, owner)
    else:
        planted_fifo(source, owner)
        holder = FifoEnd(source)
    out = tmp_path / "out.csv"
    try:
        raised = finishes(lambda: _read_with(call)(source, out))
    finally:
        if holder is not None:
            holder.close()
    if rule is None:
        assert raised is None
        return
    assert isinstance(raised, PermissionError) and rule in str(raised)
    assert raised.filename == str(source)
    assert not out.exists()
