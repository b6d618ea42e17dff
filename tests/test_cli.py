"""The sheetmill command and the typing it ships, used as a person would."""

from __future__ import annotations

import datetime
import os
import stat
import subprocess
import sys
import sysconfig
import zipfile
from collections.abc import Sequence
from importlib import metadata
from pathlib import Path

import pytest
import xlsxwriter

import _sheetmill
import sheetmill

SCRIPT = Path(sysconfig.get_path("scripts")) / "sheetmill"
LAUNCHERS = {
    "module": [sys.executable, "-m", "sheetmill"],
    "script": [str(SCRIPT)],
}

# One workbook with a cell of every kind; KINDS_CSV is what it must become:
# a rectangle seven fields wide, row 7 (missing) a blank line, the date cell
# as ISO text.
KINDS_CSV = (
    b"42,0.125,1E+20,-3.5,0.3333333333333333,,\n"
    b"2024-01-01T12:00:00,1234.5,,,,,\n"
    b"TRUE,FALSE,,,,,\n"
    b"84,ab,#DIV/0!,,,,\n"
    b'plain,"a,b","say ""hi""","two\nlines","cr\rx",Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac,&<>\'\n'
    b"plain bold tail,,,,,,\n"
    b",,,,,,\n"
    b",,after gap,,,,\n"
)
INLINE_CSV = b'inline,"x,y",1\n'


def make_kinds(path: Path) -> Path:
    book = xlsxwriter.Workbook(str(path))
    sheet = book.add_worksheet()
    sheet.write_row(0, 0, [42, 0.125, 1e20, -3.5, 1 / 3])
    sheet.write_datetime(1, 0, datetime.datetime(2024, 1, 1, 12, 0), book.add_format({"num_format": "yyyy-mm-dd"}))
    sheet.write_number(1, 1, 1234.5, book.add_format({"num_format": "#,##0.00"}))
    sheet.write_boolean(2, 0, True)
    sheet.write_boolean(2, 1, False)
    sheet.write_formula(3, 0, "=A1*2", None, 84)
    sheet.write_formula(3, 1, '="a"&"b"', None, "ab")
    sheet.write_formula(3, 2, "=1/0", None, "#DIV/0!")
    sheet.write_row(4, 0, ["plain", "a,b", 'say "hi"', "two\nlines", "cr\rx", "Zürich 東京", "&<>'"])
    sheet.write_rich_string(5, 0, "plain ", book.add_format({"bold": True}), "bold", " tail")
    # Row 7 stays missing: it must give no line at all.
    sheet.write(7, 2, "after gap")
    # A second sheet that must not show up.
    book.add_worksheet().write(0, 0, "second sheet")
    book.close()
    return path


def make_inline(path: Path) -> Path:
    # constant_memory makes XlsxWriter store strings inline, not shared.
    book = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    book.add_worksheet().write_row(0, 0, ["inline", "x,y", 1])
    book.close()
    return path


def make_rows(path: Path, count: int) -> Path:
    book = xlsxwriter.Workbook(str(path))
    sheet = book.add_worksheet()
    for row in range(count):
        sheet.write_row(row, 0, [row, f"row {row}", row / 4])
    book.close()
    return path


@pytest.fixture
def kinds(tmp_path: Path) -> Path:
    return make_kinds(tmp_path / "kinds.xlsx")


def run(*args: object, launcher: str = "script", cwd: Path | None = None) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run(
        [*LAUNCHERS[launcher], *map(str, args)], cwd=cwd, capture_output=True, timeout=120, check=False
    )


def leftovers(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir() if p.name.startswith(".") or p.suffix == ".tmp")


def current_umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


@pytest.mark.parametrize("launcher", sorted(LAUNCHERS))
def test_one_workbook_to_stdout(kinds: Path, launcher: str) -> None:
    result = run(kinds, launcher=launcher)
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == KINDS_CSV
    assert sheetmill.convert(kinds) == KINDS_CSV


@pytest.mark.parametrize("old_mode", [None, 0o640], ids=["new file", "replaced file"])
def test_one_workbook_to_a_file(kinds: Path, tmp_path: Path, old_mode: int | None) -> None:
    out = tmp_path / "out" / "kinds.csv"
    out.parent.mkdir()
    if old_mode is not None:
        out.write_bytes(b"old content that is longer than the new one\n" * 100)
        out.chmod(old_mode)
    result = run(kinds, "-o", out)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    assert out.read_bytes() == KINDS_CSV
    expected_mode = old_mode if old_mode is not None else 0o666 & ~current_umask()
    assert stat.S_IMODE(out.stat().st_mode) == expected_mode
    assert leftovers(out.parent) == []


def test_batch_with_a_bad_file(tmp_path: Path) -> None:
    inbox = tmp_path / "inbox"
    inbox.mkdir()
    make_kinds(inbox / "kinds.xlsx")
    make_inline(inbox / "Inline.XLSX")
    (inbox / "broken.xlsx").write_bytes(b"this is not a workbook\n")
    (inbox / "notes.txt").write_text("not picked up\n")
    # Excel's lock file beside an open workbook: never a workbook itself.
    (inbox / "~$kinds.xlsx").write_bytes(b"\0" * 165)
    (inbox / "sub").mkdir()
    make_inline(inbox / "sub" / "nested.xlsx")
    extra = make_rows(tmp_path / "extra.xlsx", 3)
    out = tmp_path / "csv" / "deeper"

    result = run(inbox, extra, "-o", out, "-j", "3")

    assert result.returncode == 1
    assert result.stdout == b""
    assert sorted(p.name for p in out.iterdir()) == ["Inline.csv", "extra.csv", "kinds.csv"]
    assert (out / "kinds.csv").read_bytes() == KINDS_CSV
    assert (out / "Inline.csv").read_bytes() == INLINE_CSV
    assert (out / "extra.csv").read_bytes() == b"0,row 0,0\n1,row 1,0.25\n2,row 2,0.5\n"
    errors = result.stderr.decode().splitlines()
    assert errors[0] == f"sheetmill: {inbox / 'broken.xlsx'}: not an xlsx workbook (not a ZIP archive)"
    assert errors[1].startswith("sheetmill: 3 converted, 1 failed in ")
    assert len(errors) == 2


def not_a_zip(path: Path) -> None:
    path.write_text("id,name\n1,plain text saved as .xlsx\n")


def without_first_sheet(path: Path) -> None:
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("xl/worksheets/sheet2.xml", "<worksheet/>")


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (None, "No such file or directory"),
        (not_a_zip, "not an xlsx workbook (not a ZIP archive)"),
        (without_first_sheet, "not an xlsx workbook: no _rels/.rels, workbook part or xl/worksheets/sheet1.xml"),
    ],
    ids=["missing", "not a zip", "no sheet1"],
)
@pytest.mark.parametrize("to_file", [False, True], ids=["stdout", "file"])
def test_one_failing_input(tmp_path: Path, make: object, message: str, to_file: bool) -> None:
    source = tmp_path / "in.xlsx"
    if callable(make):
        make(source)
    out = tmp_path / "out"
    out.mkdir()
    result = run(source, *(["-o", out / "in.csv"] if to_file else []))
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr.decode() == f"sheetmill: {source}: {message}\n"
    assert list(out.iterdir()) == []


@pytest.mark.parametrize(
    ("args", "complaint"),
    [
        ([], "the following arguments are required: INPUT"),
        (["a.xlsx", "b.xlsx"], "several inputs or a folder need an output folder: -o DIR"),
        (["a.xlsx", "-j", "0"], "argument -j/--jobs: must be at least 1, not 0"),
        (["a.xlsx", "-j", "many"], "argument -j/--jobs: not a whole number: 'many'"),
        (["a.xlsx", "b.xlsx", "-o", "taken.csv"], "-o taken.csv: not a folder"),
        (["a.xlsx", "--all-sheets", "-o", "all.csv"], "--all-sheets writes one file per sheet into a folder"),
        (["a.xlsx", "b.xlsx", "--all-sheets"], "need an output folder: -o DIR"),
        (["a.xlsx", "--max-bytes", "ten"], "argument --max-bytes: not a size: 'ten'"),
        (["a.xlsx", "--max-bytes", "-1"], "argument --max-bytes: "),
        (["a.xlsx", "--max-files", "0"], "argument --max-files: must be at least 1, not 0"),
        (["a.xlsx", "--list-sheets", "-o", "folder/"], "--list-sheets writes one listing; name a file"),
        (["a.xlsx", "--colour"], "unrecognized arguments: --colour"),
    ],
)
def test_usage_errors(tmp_path: Path, args: list[str], complaint: str) -> None:
    (tmp_path / "taken.csv").write_text("keep me\n")
    result = run(*args, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stdout == b""
    assert result.stderr.startswith(b"usage: sheetmill ")
    assert complaint in result.stderr.decode()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["taken.csv"]
    assert (tmp_path / "taken.csv").read_text() == "keep me\n"


@pytest.mark.parametrize(
    ("flag", "phrases"),
    [
        (
            "--help",
            [
                "usage: sheetmill [-h] [-o OUT] [-j N]",
                ".xlsx, .xlsm, .xltx or .xltm",
                "no number format applied",
                "serial numbers",
                "TRUE or FALSE",
                "cached value",
                "strings      decoded",
                "only when it holds the delimiter, double\n               quote, CR or LF",
                "line N is row N of the sheet",
                "a missing row gives a line of empty fields",
                "--layout {rectangle,cells}",
                "-d, --delimiter CHAR",
                "--bom",
                "-j, --jobs N",
                "temporary file",
                "2 usage error",
                "-q, --quiet",
                "10M is 10485760 bytes",
                "-------- N NAME",
                "--max-files N",
                "--force",
                "all its sheets together",
                "sticky and world-writable",
                "even while it waits\n  on a FIFO nobody opens",
            ],
        ),
        ("--version", [f"sheetmill {metadata.version('sheetmill')}\n"]),
    ],
)
def test_help_and_version(flag: str, phrases: list[str]) -> None:
    result = run(flag)
    assert (result.returncode, result.stderr) == (0, b"")
    text = result.stdout.decode()
    for phrase in phrases:
        assert phrase in text


def run_with_terminal_stderr(args: Sequence[object]) -> tuple[int, str]:
    """Runs sheetmill with standard error on a pseudo-terminal; returns its status and what it drew."""
    controller, terminal = os.openpty()
    try:
        process = subprocess.Popen(
            [*LAUNCHERS["script"], *map(str, args)], stdout=subprocess.DEVNULL, stderr=terminal
        )
        os.close(terminal)
        terminal = -1
        chunks = []
        while True:
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # EIO: the terminal's last writer has gone
                break
            if not chunk:
                break
            chunks.append(chunk)
        status = process.wait(timeout=120)
    finally:
        os.close(controller)
        if terminal >= 0:
            os.close(terminal)
    return status, b"".join(chunks).decode()


@pytest.mark.parametrize("terminal", [True, False], ids=["terminal", "piped"])
def test_progress_bar_only_on_a_terminal(tmp_path: Path, terminal: bool) -> None:
    sources = [make_rows(tmp_path / f"book{n}.xlsx", 2) for n in range(3)]
    args = [*sources, "-o", tmp_path / "out"]
    if terminal:
        status, drawn = run_with_terminal_stderr(args)
        assert "\r[" in drawn and "] 3/3" in drawn
    else:
        result = run(*args)
        status, drawn = result.returncode, result.stderr.decode()
        assert "\r" not in drawn and "\x1b" not in drawn and "[" not in drawn
        assert drawn.count("\n") == 1
    assert status == 0
    assert "sheetmill: 3 converted, 0 failed in " in drawn
    assert len(list((tmp_path / "out").iterdir())) == 3


@pytest.mark.parametrize("unbuffered", ["", "1"], ids=["buffered", "PYTHONUNBUFFERED"])
def test_reader_closing_the_pipe_early(tmp_path: Path, unbuffered: str) -> None:
    # Far more than a pipe holds, so the writer is still busy when `head` leaves.
    source = make_rows(tmp_path / "big.xlsx", 20000)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    if unbuffered:
        env["PYTHONUNBUFFERED"] = unbuffered
    with subprocess.Popen(
        [*LAUNCHERS["script"], source], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE
    ) as process:
        assert process.stdout is not None and process.stderr is not None
        assert process.stdout.readline() == b"0,row 0,0\n"
        process.stdout.close()
        errors = process.stderr.read()
        status = process.wait(timeout=120)
    # Quiet, and the status a shell shows for `cat` in the same place.
    assert (status, errors) == (141, b"")


SNIPPET = """\
import os
import _sheetmill
import sheetmill
from sheetmill.cli import main

raw: bytes = _sheetmill.convert("book.xlsx")
again: bytes = sheetmill.convert(open("book.xlsx", "rb").read())
status: int = main(["book.xlsx"])
"""


def mypy(tmp_path: Path, *args: str, stub_path: Path | None) -> subprocess.CompletedProcess[str]:
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    if stub_path is not None:
        env["MYPYPATH"] = str(stub_path)
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--no-error-summary", *args],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300, check=False,
    )


def test_types_check_with_mypy(tmp_path: Path) -> None:
    assert Path(_sheetmill.__file__).with_name("_sheetmill.pyi").is_file()
    assert (Path(sheetmill.__file__).parent / "py.typed").is_file()
    (tmp_path / "good.py").write_text(SNIPPET)
    (tmp_path / "bad.py").write_text("import _sheetmill\nimport sheetmill\n\n_sheetmill.convert(1)\nsheetmill.convert(1)\n")

    # The installed stubs alone: no MYPYPATH, no copies.
    for target in (["good.py"], ["-p", "sheetmill"]):
        clean = mypy(tmp_path, *target, stub_path=None)
        assert (clean.returncode, clean.stdout, clean.stderr) == (0, "", ""), target

    wrong = mypy(tmp_path, "bad.py", stub_path=None)
    assert wrong.returncode == 1
    lines = wrong.stdout.splitlines()
    assert [line.split(":")[:2] for line in lines] == [["bad.py", "4"], ["bad.py", "5"]]
    for line in lines:
        assert 'Argument 1 to "convert" has incompatible type "int"' in line
