"""The command's sheet, date and cap options, and '-' for standard input."""

from __future__ import annotations

import hashlib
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


# The sheets' CSV is 6, 4 and 8 bytes (18 together); each alone fits in 9.
@pytest.mark.parametrize(
    ("cap", "status", "files", "stdout", "past"),
    [
        ("18", 0, ["book.Alpha.csv", "book._hidden.csv", "book.a_b.csv"], b"", None),
        ("17", 1, [], b"-------- 0 Alpha\nAlpha\n-------- 2 a/b\na/b\n", ".hidden"),
        ("9", 1, [], b"-------- 0 Alpha\nAlpha\n", "a/b"),
        ("5", 1, [], b"", "Alpha"),
    ],
)
def test_max_bytes_bounds_all_sheets_together(
    book: Path, tmp_path: Path, cap: str, status: int, files: list[str], stdout: bytes, past: str | None
) -> None:
    out = tmp_path / "csv"
    into_folder = run(book, "--all-sheets", "--max-bytes", cap, "-q", "-o", out)
    assert into_folder.returncode == status, into_folder.stderr
    assert sorted(path.name for path in out.iterdir()) == files
    to_stdout = run(book, "--all-sheets", "--max-bytes", cap)
    assert to_stdout.returncode == status
    if past is None:
        assert to_stdout.stderr == b""
        return
    assert to_stdout.stdout == stdout
    for result, tail in ((into_folder, "no sheet written"), (to_stdout, "the sheets before it were written")):
        assert result.stderr.decode() == (
            f"sheetmill: {book}: the CSV of its sheets together exceeds --max-bytes ({cap}) at sheet '{past}'; {tail}\n"
        )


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
        # Format characters: a bidi override, a joiner, a soft hyphen, a tag.
        (
            ["Sheet\u202egnp.exe", "zw\u200dj", "soft\u00adhyphen", "tag\U000e0041", "iso\u2066late\u2069"],
            ["w.Sheet_gnp.exe.csv", "w.zw_j.csv", "w.soft_hyphen.csv", "w.tag_.csv", "w.iso_late_.csv"],
        ),
    ],
)
def test_sheet_file_names(names: list[str], files: list[str]) -> None:
    assert sheet_targets("w", names) == files


def tag(name: str) -> str:
    return "~" + hashlib.sha256(name.encode()).hexdigest()[:12]


LONG = "x" * 300
# Names past NAME_MAX (255 bytes) are cut on whole characters and told apart
# by the hash of the sheet's full name; each row: stem, sheet names, files.
@pytest.mark.parametrize(
    ("stem_text", "names", "files"),
    [
        ("w", [LONG], [f"w.{'x' * 228}{tag(LONG)}.csv"]),
        ("w", [LONG + "a", LONG + "b"], [f"w.{'x' * 228}{tag(LONG + 'a')}.csv", f"w.{'x' * 228}{tag(LONG + 'b')}.csv"]),
        ("w", [LONG, LONG.upper()], [f"w.{'x' * 228}{tag(LONG)}.csv", f"w.{'X' * 228}{tag(LONG.upper())}.csv"]),
        ("w", [LONG, LONG], [f"w.{'x' * 228}{tag(LONG)}.csv", f"w.{'x' * 228}{tag(LONG)}-2.csv"]),
        ("w", ["表" * 100], [f"w.{'表' * 76}{tag('表' * 100)}.csv"]),
        ("w", ["x" * 241], [f"w.{'x' * 241}.csv"]),
        ("w", ["x" * 242], [f"w.{'x' * 228}{tag('x' * 242)}.csv"]),
        ("s" * 250, ["a"], [f"{'s' * 228}.a{tag('a')}.csv"]),
        ("s" * 250, [LONG], [f"{'s' * 178}.{'x' * 51}{tag(LONG)}.csv"]),
    ],
)
def test_long_sheet_file_names_are_shortened(stem_text: str, names: list[str], files: list[str]) -> None:
    got = sheet_targets(stem_text, names)
    assert got == files
    assert all(len(name.encode()) <= 255 for name in got)


def test_a_long_or_reversing_sheet_name_is_written_and_shown_escaped(tmp_path: Path) -> None:
    names = [LONG, "Sheet\u202egnp.exe"]
    package = standard([("a", "worksheet"), ("b", "worksheet")])
    package.parts["xl/workbook.xml"] = workbook_xml([(names[0], "rId1"), (names[1], "rId2")])
    path = tmp_path / "w.xlsx"
    path.write_bytes(package.archive())
    result = run(path, "--all-sheets", "-q", "-o", tmp_path / "csv")
    assert (result.returncode, result.stderr) == (0, b"")
    assert sorted(item.name for item in (tmp_path / "csv").iterdir()) == sorted(sheet_targets("w", names))
    listing = run(path, "--list-sheets").stdout.decode()
    assert listing.splitlines()[1] == "1\tSheet\\u202egnp.exe\tworksheet\tvisible"
    assert "\u202e" not in run(path, "--all-sheets").stdout.decode()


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
