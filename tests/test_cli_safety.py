"""The command where a careless or hostile file system would make it do
harm: links in input folders, -o naming a workbook, the workbook as its own
destination, the permissions of new files, and stop signals while workers
wait on FIFOs and full pipes."""

from __future__ import annotations

import os
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest

import sheetmill
from workbooks import sheet_xml, workbook_bytes

BOOK = workbook_bytes(sheet_xml('<row r="1"><c r="A1"><v>7</v></c></row>'))
CSV = b"7\n"
OLE = bytes.fromhex("D0CF11E0A1B11AE1") + bytes(504)


def run(*args: object, cwd: Path | None = None, stdin: object = None) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run(
        [sys.executable, "-m", "sheetmill", *map(str, args)],
        cwd=cwd, stdin=stdin, capture_output=True, timeout=120, check=False,
    )


# ---- links in an input folder ---------------------------------------------------


def test_links_in_an_input_folder_are_skipped_and_reported(tmp_path: Path) -> None:
    secret = tmp_path / "secret.xlsx"
    secret.write_bytes(BOOK)
    os.chmod(secret, 0o600)
    inbox = tmp_path / "inbox"
    inbox.mkdir()
    (inbox / "real.xlsx").write_bytes(BOOK)
    (inbox / "steal.xlsx").symlink_to(secret)
    (inbox / "gone.xlsx").symlink_to(tmp_path / "missing.xlsx")
    out = tmp_path / "out"
    result = run(inbox, "-o", out, "-q")
    assert result.returncode == 0, result.stderr
    assert sorted(path.name for path in out.iterdir()) == ["real.csv"]
    skipped = "a symbolic link in an input folder, skipped (name it as an input to read what it leads to)"
    assert result.stderr.decode().splitlines() == [
        f"sheetmill: {inbox / 'gone.xlsx'}: {skipped}",
        f"sheetmill: {inbox / 'steal.xlsx'}: {skipped}",
    ]
    listing = run(inbox, "--list-sheets")
    assert listing.stdout == f"{inbox / 'real.xlsx'}\t0\tSheet1\tworksheet\tvisible\n".encode()
    # Named as an input, a link is read.
    named = run(inbox / "steal.xlsx")
    assert (named.returncode, named.stdout) == (0, CSV)


# ---- -o naming a workbook --------------------------------------------------------

# (what stands at -o, its name, extra options) -> exit status; 2 leaves it as it was
WORKBOOK_OUTPUTS = [
    (BOOK, "other.xlsx", [], 2),
    (BOOK, "other.xlsx", ["--force"], 0),
    (BOOK, "other.csv", [], 2),
    (OLE, "old.bin", [], 2),
    (b"plain text\n", "notes.XLSM", [], 2),
    (b"plain text\n", "notes.xls", [], 2),
    (b"plain text\n", "notes.csv", [], 0),
    (None, "new.xlsx", [], 0),
    (BOOK, "other.xlsx", ["--list-sheets"], 2),
    (BOOK, "other.xlsx", ["--list-sheets", "--force"], 0),
]


@pytest.mark.parametrize(("existing", "name", "extra", "status"), WORKBOOK_OUTPUTS)
def test_output_over_a_workbook_needs_force(
    tmp_path: Path, existing: bytes | None, name: str, extra: list[str], status: int
) -> None:
    (tmp_path / "book.xlsx").write_bytes(BOOK)
    target = tmp_path / name
    if existing is not None:
        target.write_bytes(existing)
    result = run("book.xlsx", "-o", name, *extra, cwd=tmp_path)
    assert result.returncode == status, result.stderr
    if status == 2:
        assert target.read_bytes() == existing
        assert f"-o {name}: is an existing workbook".encode() in result.stderr
        assert b"--force" in result.stderr
    else:
        assert target.read_bytes() == (b"0\tSheet1\tworksheet\tvisible\n" if "--list-sheets" in extra else CSV)


# ---- the workbook as its own destination -----------------------------------------

SAME = "is the source workbook itself; choose another destination"
SELVES = [
    # (input, -o, where standard input comes from, the one line of the message)
    ("book.xlsx", "book.xlsx", None, f"sheetmill: book.xlsx: {SAME}"),
    ("book.xlsx", "hard.csv", None, f"sheetmill: hard.csv: {SAME.replace('itself', 'itself (book.xlsx)')}"),
    ("book.xlsx", "link.csv", None, f"sheetmill: link.csv: {SAME.replace('itself', 'itself (book.xlsx)')}"),
    ("book.xlsx", "/dev/stdin", "book.xlsx", f"sheetmill: /dev/stdin: {SAME.replace('itself', 'itself (book.xlsx)')}"),
    ("book.xlsx", "/proc/self/fd/0", "book.xlsx",
     f"sheetmill: /proc/self/fd/0: {SAME.replace('itself', 'itself (book.xlsx)')}"),
    ("-", "/dev/stdin", "book.xlsx", f"sheetmill: /dev/stdin: {SAME.replace('itself', 'itself (standard input)')}"),
]


@pytest.mark.parametrize(("source", "output", "stdin", "message"), SELVES)
def test_the_workbook_as_its_own_output_says_so_once(
    tmp_path: Path, source: str, output: str, stdin: str | None, message: str
) -> None:
    book = tmp_path / "book.xlsx"
    book.write_bytes(BOOK)
    os.link(book, tmp_path / "hard.csv")
    (tmp_path / "link.csv").symlink_to("book.xlsx")
    with open(tmp_path / stdin if stdin else os.devnull, "rb") as given:
        result = run(source, "-o", output, cwd=tmp_path, stdin=given)
    assert (result.returncode, result.stderr.decode()) == (1, message + "\n")
    assert book.read_bytes() == BOOK


# ---- permissions of new files ----------------------------------------------------

# (the workbook's bits or None for bytes, umask, bits of a file already there) -> the CSV's bits
MODES = [
    (0o600, 0o022, None, 0o600),
    (0o640, 0o022, None, 0o640),
    (0o644, 0o022, None, 0o644),
    (0o666, 0o077, None, 0o600),
    (0o755, 0o022, None, 0o644),
    (0o604, 0o002, None, 0o604),
    (None, 0o022, None, 0o644),
    (0o600, 0o022, 0o644, 0o644),
    (0o644, 0o022, 0o600, 0o600),
]


@pytest.mark.parametrize(("source_mode", "umask", "old_mode", "expected"), MODES)
def test_a_new_file_is_no_more_readable_than_its_workbook(
    tmp_path: Path, source_mode: int | None, umask: int, old_mode: int | None, expected: int
) -> None:
    book = tmp_path / "book.xlsx"
    book.write_bytes(BOOK)
    if source_mode is not None:
        os.chmod(book, source_mode)
    outputs = [tmp_path / "library.csv", tmp_path / "command.csv", tmp_path / "link.csv"]
    (tmp_path / "link.csv").symlink_to("linked.csv")
    if old_mode is not None:
        for path in (outputs[0], outputs[1], tmp_path / "linked.csv"):
            path.write_bytes(b"old\n")
            os.chmod(path, old_mode)
    previous = os.umask(umask)
    try:
        source = book if source_mode is not None else BOOK
        sheetmill.convert_to(source, outputs[0])
        sheetmill.convert_to(source, outputs[2])
    finally:
        os.umask(previous)
    command = subprocess.run(
        ["sh", "-c", f"umask {umask:o} && exec {sys.executable} -m sheetmill \"$0\" -o \"$1\"",
         str(book) if source_mode is not None else "-", str(outputs[1])],
        input=None if source_mode is not None else BOOK, capture_output=True, timeout=120, check=False,
    )
    assert command.returncode == 0, command.stderr
    for path in outputs:
        assert path.read_bytes() == CSV
        assert stat.S_IMODE(path.stat().st_mode) == expected, path.name


# ---- stop signals while workers wait in the system ---------------------------------


def started(process: subprocess.Popen[bytes], pause: float = 1.0, catching: int | None = None) -> None:
    # Under load the interpreter may still be importing after the pause:
    # with `catching`, wait first until the process catches that signal (its
    # bit in /proc's SigCgt), which the command sets up only once it runs.
    deadline = time.monotonic() + 60
    while catching is not None and time.monotonic() < deadline and process.poll() is None:
        status = Path(f"/proc/{process.pid}/status").read_text()
        caught = int(next(line for line in status.splitlines() if line.startswith("SigCgt:")).split()[1], 16)
        if caught >> (catching - 1) & 1:
            break
        time.sleep(0.02)
    # Time to reach the wait; the assertion is on how it ends, not when.
    time.sleep(pause)
    assert process.poll() is None, process.communicate()


def ended(process: subprocess.Popen[bytes], signum: int) -> tuple[int, bytes, bytes]:
    process.send_signal(signum)
    try:
        output, errors = process.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        pytest.fail("the command outlived its stop signal")
    return process.returncode, output, errors


def fifo_destination(folder: Path) -> list[str]:
    os.mkfifo(folder / "out.csv")
    return ["book.xlsx", "-o", "out.csv"]


def fifo_source(folder: Path) -> list[str]:
    os.mkfifo(folder / "pipe.xlsx")
    return ["pipe.xlsx", "-o", "out.csv"]


def fifo_destinations_of_a_batch(folder: Path) -> list[str]:
    (folder / "inbox").mkdir()
    (folder / "out").mkdir()
    for name in ("a", "b", "c"):
        (folder / "inbox" / f"{name}.xlsx").write_bytes(BOOK)
        os.mkfifo(folder / "out" / f"{name}.csv")
    return ["inbox", "-o", "out", "-j", "2"]


def fifo_listing_source(folder: Path) -> list[str]:
    os.mkfifo(folder / "pipe.xlsx")
    return ["pipe.xlsx", "--list-sheets"]


def full_pipe(folder: Path) -> list[str]:
    # A megabyte and a half of commas: more than a pipe holds.
    (folder / "wide.xlsx").write_bytes(workbook_bytes(sheet_xml('<row><c r="XFD1"><v>1</v></c></row>' * 100)))
    return ["wide.xlsx"]


WAITS = [fifo_destination, fifo_source, fifo_destinations_of_a_batch, fifo_listing_source, full_pipe]


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["INT", "TERM", "HUP"])
@pytest.mark.parametrize("wait", WAITS, ids=[wait.__name__ for wait in WAITS])
def test_a_stop_ends_the_command_whatever_its_workers_wait_on(tmp_path: Path, wait: object, signum: int) -> None:
    assert callable(wait)
    (tmp_path / "book.xlsx").write_bytes(BOOK)
    args = wait(tmp_path)
    # Standard output is a pipe nobody reads.
    process = subprocess.Popen(
        [sys.executable, "-m", "sheetmill", *args], cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    # SIGHUP: Python catches SIGINT from its start, the command all three.
    started(process, catching=signal.SIGHUP)
    status, _, errors = ended(process, signum)
    assert status == 128 + signum, errors
    assert errors.endswith(b"sheetmill: interrupted\n")
    for folder in (tmp_path, tmp_path / "out"):
        if folder.is_dir():
            assert [name for name in os.listdir(folder) if name.startswith(".sheetmill-")] == []


LIBRARY_CALL = """\
import sys
sys.path.insert(0, {tests!r})
import sheetmill
from workbooks import sheet_xml, workbook_bytes
data = workbook_bytes(sheet_xml('<row><c r="XFD1"><v>1</v></c></row>' * 400_000))
source = {source}
print("converting", flush=True)
try:
    sheetmill.convert(source, **{options})
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


@pytest.mark.parametrize(
    ("source", "options"),
    [
        ("data", "{}"),
        ("data", "{'max_bytes': 1 << 40}"),
        ("bytearray(data)", "{'layout': 'cells'}"),
        ("open({path!r}, 'wb').write(data) and {path!r}", "{}"),
    ],
    ids=["bytes", "bytes with a cap", "bytearray, cells", "path, one call"],
)
def test_ctrl_c_stops_the_library_convert(tmp_path: Path, source: str, options: str) -> None:
    # Each of these would convert for tens of seconds: gigabytes of commas.
    script = LIBRARY_CALL.format(
        tests=str(Path(__file__).parent), source=source.format(path=str(tmp_path / "slow.xlsx")), options=options
    )
    process = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert process.stdout is not None
    assert process.stdout.readline() == b"converting\n"
    started(process, 0.5)
    status, output, errors = ended(process, signal.SIGINT)
    assert (status, output) == (0, b"interrupted\n"), errors


def _waits_for_its_cancel(calls: list[int], signum: int, patience: float) -> object:
    """A stand-in for a native conversion: the first call sends `signum` to
    the process and runs until its token is cancelled, as the core does;
    the next one completes."""

    def call(token: object) -> str:
        assert isinstance(token, sheetmill._native.Cancel)
        calls.append(signum)
        if len(calls) > 1:
            return "converted"
        os.kill(os.getpid(), signum)
        deadline = time.monotonic() + patience
        while not token.cancelled and time.monotonic() < deadline:
            time.sleep(0.001)
        if token.cancelled:
            raise sheetmill._native.Cancelled("cancelled")
        return "not cancelled"

    return call


# (signal, its handler, whether the call can start over) -> what the caller gets
HANDLERS = [
    (signal.SIGINT, "default", True, KeyboardInterrupt),
    (signal.SIGINT, "returns", True, "converted"),
    (signal.SIGINT, "returns", False, sheetmill._native.Cancelled),
    (signal.SIGTERM, "returns", True, "converted"),
    (signal.SIGUSR1, "returns", True, "not cancelled"),
]


@pytest.mark.parametrize(("signum", "handler", "restartable", "outcome"), HANDLERS)
def test_a_signal_cancels_a_main_thread_conversion_as_its_handler_says(
    signum: int, handler: str, restartable: bool, outcome: object
) -> None:
    from sheetmill._interrupt import interruptible

    handled: list[int] = []
    restarts: list[int] = []
    previous = signal.getsignal(signum)
    if handler == "returns":
        signal.signal(signum, lambda number, frame: handled.append(number))
    else:
        signal.signal(signum, signal.default_int_handler)
    calls: list[int] = []
    try:
        # A cancel comes at once; one that never comes is waited for a while.
        call = _waits_for_its_cancel(calls, signum, 0.5 if outcome == "not cancelled" else 10)
        restart = (lambda: restarts.append(1)) if restartable else None
        if isinstance(outcome, type):
            with pytest.raises(outcome):
                interruptible(call, None, restart)  # type: ignore[arg-type]
        else:
            assert interruptible(call, None, restart) == outcome  # type: ignore[arg-type]
    finally:
        signal.signal(signum, previous)
    assert handled == ([signum] if handler == "returns" else [])
    assert restarts == ([1] if outcome == "converted" else [])
    # What it changed is put back: no wakeup descriptor is left behind.
    assert signal.set_wakeup_fd(-1) == -1
