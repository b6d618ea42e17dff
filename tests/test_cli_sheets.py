"""The command's sheet, date and cap options, and '-' for standard input."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

from packages import standard, workbook_xml
from workbooks import sheet_xml
from sheetmill.cli import safe_name, sheet_targets
from sheetmill.cli._plan import SheetNames

# A chartsheet between worksheets; a hidden one; names that need making safe.
TABS = [("Alpha", "worksheet"), ("Chart", "chartsheet"), ("a/b", "worksheet"), (".hidden", "worksheet")]


@pytest.fixture
def book(tmp_path: Path) -> Path:
    package = standard(TABS)
    package.parts["xl/workbook.xml"] = workbook_xml(
        [("Alpha", "rId1"), ("Chart", "rId2"), ("a/b", "rId3"), (".hidden", "rId4", "veryHidden")]
    )
    path = tmp_path / "book.xlsx"
    path.write_bytes(package.archive())
    return path


def run(*args: object, stdin: bytes | None = None, cwd: Path | None = None) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run(
        [sys.executable, "-m", "sheetmill", *map(str, args)],
        input=stdin, cwd=cwd, capture_output=True, timeout=120, check=False,
    )


def test_list_sheets(book: Path) -> None:
    result = run(book, "--list-sheets")
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == (
        b"0\tAlpha\tworksheet\tvisible\n"
        b"1\tChart\tchartsheet\tvisible\n"
        b"2\ta/b\tworksheet\tvisible\n"
        b"3\t.hidden\tworksheet\tvery hidden\n"
    )


def test_list_sheets_of_several(book: Path, tmp_path: Path) -> None:
    broken = tmp_path / "broken.xlsx"
    broken.write_bytes(b"not a workbook")
    result = run(book, broken, "--list-sheets")
    assert result.returncode == 1
    assert result.stdout.splitlines()[0] == f"{book}\t0\tAlpha\tworksheet\tvisible".encode()
    assert result.stderr.decode().startswith(f"sheetmill: {broken}: not an xlsx workbook")


@pytest.mark.parametrize(
    ("choice", "output"),
    [
        ([], b"Alpha\n"),
        (["--sheet", "a/b"], b"a/b\n"),
        (["--sheet", "ALPHA"], b"Alpha\n"),
        (["--sheet", "2"], b"a/b\n"),
        (["--sheet", "-1"], b".hidden\n"),
    ],
)
def test_sheet(book: Path, choice: list[str], output: bytes) -> None:
    result = run(book, *choice)
    assert (result.returncode, result.stdout, result.stderr) == (0, output, b"")


def test_a_sheet_named_by_digits_wins_over_the_position(tmp_path: Path) -> None:
    path = tmp_path / "years.xlsx"
    path.write_bytes(standard([("2024", "worksheet"), ("0", "worksheet")]).archive())
    assert run(path, "--sheet", "0").stdout == b"0\n"
    assert run(path, "--sheet", "1").stdout == b"0\n"  # no sheet "1": position 1


@pytest.mark.parametrize(
    ("sheet", "complaint"),
    [
        ("Chart", "sheet 'Chart' is a chartsheet, not a worksheet; the workbook has 'Alpha', 'Chart' (chartsheet)"),
        ("Nope", "no sheet named 'Nope'"),
        ("7", "no sheet at position 7"),
    ],
)
def test_sheet_errors(book: Path, sheet: str, complaint: str) -> None:
    result = run(book, "--sheet", sheet)
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.decode().startswith(f"sheetmill: {book}: {complaint}")


def test_all_sheets(book: Path, tmp_path: Path) -> None:
    out = tmp_path / "csv"
    result = run(book, "--all-sheets", "-o", out)
    assert result.returncode == 0, result.stderr
    written = {path.name: path.read_bytes() for path in out.iterdir()}
    assert written == {"book.Alpha.csv": b"Alpha\n", "book.a_b.csv": b"a/b\n", "book._hidden.csv": b".hidden\n"}


def test_all_sheets_to_standard_output(book: Path) -> None:
    result = run(book, "--all-sheets")
    assert (result.returncode, result.stderr) == (0, b"")
    # Each worksheet after a line naming its position and name; the chartsheet left out.
    assert result.stdout == b"-------- 0 Alpha\nAlpha\n-------- 2 a/b\na/b\n-------- 3 .hidden\n.hidden\n"


@pytest.mark.parametrize("output", ["all.csv", "ALL.CSV", "sub/all.csv"])
def test_all_sheets_into_a_csv_name_is_refused(book: Path, tmp_path: Path, output: str) -> None:
    result = run(book, "--all-sheets", "-o", output, cwd=tmp_path)
    assert result.returncode == 2
    assert b"--all-sheets writes one file per sheet into a folder" in result.stderr
    assert sorted(path.name for path in tmp_path.iterdir()) == ["book.xlsx"]


@pytest.mark.parametrize(
    ("names", "files"),
    [
        (["a/b", "a_b", "A_B"], ["w.a_b.csv", "w.a_b-2.csv", "w.A_B-3.csv"]),
        (["..", ".x", "tab\there", "nul\x00"], ["w._..csv", "w._x.csv", "w.tab_here.csv", "w.nul_.csv"]),
        (["back\\slash", "é 表"], ["w.back_slash.csv", "w.é 表.csv"]),
    ],
)
def test_sheet_file_names(names: list[str], files: list[str]) -> None:
    assert sheet_targets("w", names) == files


def test_sheet_file_names_across_workbooks() -> None:
    taken = SheetNames()
    assert sheet_targets("a", ["b.c"], taken) == ["a.b.c.csv"]
    assert sheet_targets("a.b", ["c", "C"], taken) == ["a.b.c-2.csv", "a.b.C-3.csv"]


def test_safe_name_is_never_empty_or_hidden() -> None:
    assert safe_name("") == "_"
    assert safe_name("...") == "_.."


def test_stdin(book: Path, tmp_path: Path) -> None:
    data = book.read_bytes()
    assert run("-", "--sheet", "a/b", stdin=data).stdout == b"a/b\n"
    assert run("-", "--list-sheets", stdin=data).stdout.splitlines()[1] == b"1\tChart\tchartsheet\tvisible"
    out = tmp_path / "from-stdin"
    result = run("-", "--all-sheets", "-o", out, stdin=data)
    assert result.returncode == 0, result.stderr
    assert sorted(path.name for path in out.iterdir()) == ["stdin.Alpha.csv", "stdin._hidden.csv", "stdin.a_b.csv"]
    assert (out / "stdin.a_b.csv").read_bytes() == b"a/b\n"


def test_dates_iso_by_default(tmp_path: Path) -> None:
    package = standard(
        [("S", "worksheet")],
        styles=b'<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
        b'<cellXfs><xf numFmtId="0"/><xf numFmtId="22"/></cellXfs></styleSheet>',
    )
    package.parts["xl/worksheets/sheet1.xml"] = sheet_xml('<row r="1"><c r="A1" s="1"><v>46027.5</v></c></row>')
    path = tmp_path / "dated.xlsx"
    path.write_bytes(package.archive())
    assert run(path).stdout == run(path, "--dates", "iso").stdout == b"2026-01-05T12:00:00\n"
    assert run(path, "--dates", "serial").stdout == b"46027.5\n"


def test_max_bytes(tmp_path: Path) -> None:
    path = tmp_path / "wide.xlsx"
    package = standard([("S", "worksheet")])
    package.parts["xl/worksheets/sheet1.xml"] = sheet_xml('<row><c r="XFD1"><v>1</v></c></row>' * 100)
    path.write_bytes(package.archive())
    out = tmp_path / "wide.csv"
    result = run(path, "--max-bytes", "10000", "-o", out)
    assert result.returncode == 1
    assert result.stderr.decode().startswith(f"sheetmill: {path}: CSV output exceeds max_bytes (10000)")
    assert not out.exists()
    assert run(path, "--max-bytes", str(100 * 16385), "-o", out).returncode == 0
    assert out.stat().st_size == 100 * 16385
    assert run(path, "--max-bytes", "-1").returncode == 2
