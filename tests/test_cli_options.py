"""The command's options and faults a careful user runs into: listings that
honour -o and folders, names and paths escaped, --all-sheets on standard
output and its file limit, -q, sizes with suffixes, clashing inputs, every
workbook extension, destinations that are not plain files, and Ctrl-C."""

from __future__ import annotations

import os
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest

from packages import standard, workbook_xml
from sheetmill.cli import sheet_targets
from sheetmill.cli._args import byte_count
from sheetmill.cli._text import shown, shown_field
from workbooks import sheet_xml, workbook_bytes

BOOK = workbook_bytes(sheet_xml('<row r="1"><c r="A1"><v>1</v></c><c r="B1"><v>2</v></c></row>'))
CSV = b"1,2\n"


def run(*args: object, cwd: Path | None = None, stdin: bytes | None = None) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run(
        [sys.executable, "-m", "sheetmill", *map(str, args)],
        cwd=cwd, input=stdin, capture_output=True, timeout=120, check=False,
    )


def leftovers(folder: Path) -> list[str]:
    return sorted(path.name for path in folder.rglob(".sheetmill-*"))


def named(tmp_path: Path, names: list[str], file_name: str = "book.xlsx") -> Path:
    """A workbook whose worksheets have these names (as written in the XML)."""
    package = standard([(f"s{i}", "worksheet") for i in range(len(names))])
    package.parts["xl/workbook.xml"] = workbook_xml([(name, f"rId{i + 1}") for i, name in enumerate(names)])
    path = tmp_path / file_name
    path.write_bytes(package.archive())
    return path


# ---- what is printed is escaped ------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "message", "field"),
    [
        ("plain é 表", "plain é 表", "plain é 表"),
        ("two\nlines", "two\\nlines", "two\\nlines"),
        ("tab\tand\rcr", "tab\\tand\\rcr", "tab\\tand\\rcr"),
        ("\x1b[31mred", "\\x1b[31mred", "\\x1b[31mred"),
        ("c1\x9bend\x7f", "c1\\x9bend\\x7f", "c1\\x9bend\\x7f"),
        ("line\u2028sep", "line\\u2028sep", "line\\u2028sep"),
        ("Sheet\u202egnp.exe", "Sheet\\u202egnp.exe", "Sheet\\u202egnp.exe"),
        ("\u2066iso\u2069 zw\u200dj \ufeffbom", "\\u2066iso\\u2069 zw\\u200dj \\ufeffbom", "\\u2066iso\\u2069 zw\\u200dj \\ufeffbom"),
        ("soft\u00adhyphen tag\U000e0041", "soft\\xadhyphen tag\\U000e0041", "soft\\xadhyphen tag\\U000e0041"),
        ("back\\slash", "back\\slash", "back\\\\slash"),
        (os.fsdecode(b"bad\xffbyte"), "bad\\xffbyte", "bad\\xffbyte"),
    ],
)
def test_escaping(text: str, message: str, field: str) -> None:
    assert shown(text) == message
    assert shown_field(text) == field


def test_listing_escapes_names_that_would_forge_lines(tmp_path: Path) -> None:
    # &#10; is a line feed inside the attribute, &#9; a tab (a literal one
    # would be read as a blank), &#155; the C1 control sequence introducer;
    # XML 1.0 has no way to write an ESC.
    path = named(tmp_path, ["Good", "Fake&#10;9&#9;Forged&#9;worksheet&#9;visible", "&#155;31mred&#8232;", "a\\b"])
    result = run(path, "--list-sheets")
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout.decode().splitlines() == [
        "0\tGood\tworksheet\tvisible",
        "1\tFake\\n9\\tForged\\tworksheet\\tvisible\tworksheet\tvisible",
        "2\t\\x9b31mred\\u2028\tworksheet\tvisible",
        "3\ta\\\\b\tworksheet\tvisible",
    ]


def test_paths_in_messages_are_escaped(tmp_path: Path) -> None:
    bad = tmp_path / "evil\x1b[2J\nname.xlsx"
    bad.write_bytes(b"not a workbook")
    result = run(bad)
    assert result.returncode == 1
    assert b"\x1b" not in result.stderr and result.stderr.count(b"\n") == 1
    assert b"evil\\x1b[2J\\nname.xlsx" in result.stderr


# ---- --list-sheets: -o and folders -------------------------------------------------------


def test_list_sheets_of_a_folder_into_a_file(tmp_path: Path) -> None:
    inbox = tmp_path / "inbox"
    inbox.mkdir()
    named(inbox, ["A"], "one.xlsx")
    named(inbox, ["B", "C"], "two.XLSM")
    listing = tmp_path / "sheets.tsv"
    result = run(inbox, "--list-sheets", "-o", listing)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    assert listing.read_text().splitlines() == [
        f"{inbox}/one.xlsx\t0\tA\tworksheet\tvisible",
        f"{inbox}/two.XLSM\t0\tB\tworksheet\tvisible",
        f"{inbox}/two.XLSM\t1\tC\tworksheet\tvisible",
    ]
    assert leftovers(tmp_path) == []


def test_list_sheets_never_writes_over_the_workbook(tmp_path: Path) -> None:
    path = named(tmp_path, ["A"])
    before = path.read_bytes()
    result = run(path, "--list-sheets", "-o", path)
    assert result.returncode == 1 and b"itself" in result.stderr
    assert path.read_bytes() == before


# ---- --all-sheets -----------------------------------------------------------------------------


def test_all_sheets_separators_escape_names(tmp_path: Path) -> None:
    path = named(tmp_path, ["one", "two&#10;lines"])
    result = run(path, "--all-sheets")
    assert (result.returncode, result.stderr) == (0, b"")
    lines = result.stdout.split(b"\n")
    assert lines[0] == b"-------- 0 one" and lines[2] == b"-------- 1 two\\nlines"


@pytest.mark.parametrize(("limit", "status", "files"), [([], 0, 3), (["--max-files", "2"], 1, 0), (["--max-files", "3"], 0, 3)])
def test_files_per_workbook_are_bounded(tmp_path: Path, limit: list[str], status: int, files: int) -> None:
    path = named(tmp_path, ["a", "b", "c"])
    out = tmp_path / "out"
    result = run(path, "--all-sheets", "-o", f"{out}/", *limit)
    assert result.returncode == status, result.stderr
    assert len(list(out.iterdir())) == files
    if status:
        assert b"3 worksheets, more files than --max-files 2 allows; nothing written" in result.stderr


def test_many_same_named_sheets_are_named_in_linear_time() -> None:
    # Quadratic naming took tens of seconds here; linear takes milliseconds.
    started = time.monotonic()
    names = sheet_targets("w", ["Sheet"] * 20_000 + ["sheet-7", "SHEET"])
    assert time.monotonic() - started < 10
    assert names[:3] == ["w.Sheet.csv", "w.Sheet-2.csv", "w.Sheet-3.csv"]
    assert names[-3:] == ["w.Sheet-20000.csv", "w.sheet-7-2.csv", "w.SHEET-20001.csv"]
    assert len({name.lower() for name in names}) == len(names)


# ---- batches -----------------------------------------------------------------------------------


def test_a_name_clash_fails_only_the_clashing_inputs(tmp_path: Path) -> None:
    inbox = tmp_path / "inbox"
    inbox.mkdir()
    for name in ("zz.xlsx", "zz.XLSX", "zz.xltm", "good.xlsx", "macro.xlsm", "template.xltx", "~$lock.xlsx", "notes.txt"):
        (inbox / name).write_bytes(BOOK)
    out = tmp_path / "out"
    result = run(inbox, "-o", out)
    assert result.returncode == 1
    assert sorted(path.name for path in out.iterdir()) == ["good.csv", "macro.csv", "template.csv"]
    errors = result.stderr.decode()
    assert errors.count("would also be written by") == 3
    assert "3 converted, 3 failed" in errors


@pytest.mark.parametrize("quiet", [[], ["-q"], ["--quiet"]])
def test_quiet(tmp_path: Path, quiet: list[str]) -> None:
    (tmp_path / "a.xlsx").write_bytes(BOOK)
    (tmp_path / "b.xlsx").write_bytes(b"broken")
    result = run(tmp_path / "a.xlsx", tmp_path / "b.xlsx", "-o", tmp_path / "out", *quiet)
    assert result.returncode == 1
    lines = result.stderr.decode().splitlines()
    assert any("b.xlsx" in line for line in lines)
    assert any("converted" in line for line in lines) == (not quiet)


@pytest.mark.parametrize(
    ("text", "value"),
    [("0", 0), ("1000", 1000), ("10K", 10240), ("10k", 10240), ("10M", 10 * 1024**2), ("2G", 2 * 1024**3), ("3MiB", 3 * 1024**2)],
)
def test_sizes(text: str, value: int) -> None:
    assert byte_count(text) == value


@pytest.mark.parametrize(("cap", "status"), [("1K", 1), ("1M", 0)])
def test_max_bytes_with_a_suffix(tmp_path: Path, cap: str, status: int) -> None:
    rows = "".join(f'<row r="{i}"><c r="A{i}"><v>{i}</v></c><c r="B{i}"><v>{i}</v></c></row>' for i in range(1, 400))
    (tmp_path / "rows.xlsx").write_bytes(workbook_bytes(sheet_xml(rows)))
    result = run(tmp_path / "rows.xlsx", "--max-bytes", cap, "-o", tmp_path / "rows.csv")
    assert result.returncode == status
    assert (tmp_path / "rows.csv").exists() == (status == 0)


# ---- destinations ------------------------------------------------------------------------------------


def test_the_workbook_is_never_its_own_output(tmp_path: Path) -> None:
    path = tmp_path / "book.xlsx"
    path.write_bytes(BOOK)
    link = tmp_path / "link.csv"
    link.symlink_to(path)
    for target in (path, link):
        result = run(path, "-o", target)
        assert result.returncode == 1
        assert b"is the source workbook itself" in result.stderr
    assert path.read_bytes() == BOOK and link.is_symlink()


@pytest.mark.skipif(os.geteuid() != 0, reason="mknod needs root")
def test_a_device_stays_a_device(tmp_path: Path) -> None:
    (tmp_path / "book.xlsx").write_bytes(BOOK)
    null = tmp_path / "null"
    os.mknod(null, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    result = run(tmp_path / "book.xlsx", "-o", null)
    assert (result.returncode, result.stderr) == (0, b"")
    assert stat.S_ISCHR(null.lstat().st_mode)


def test_dev_stdout_reaches_standard_output(tmp_path: Path) -> None:
    (tmp_path / "book.xlsx").write_bytes(BOOK)
    result = run(tmp_path / "book.xlsx", "-o", "/dev/stdout")
    assert (result.returncode, result.stdout, result.stderr) == (0, CSV, b"")
    assert os.path.islink("/dev/stdout")


# ---- Ctrl-C ------------------------------------------------------------------------------------------------


def slow_workbook(path: Path) -> Path:
    # Each row's one cell at column XFD writes 16,383 commas: a few hundred
    # kilobytes of archive that would write gigabytes of CSV for many seconds.
    row = '<row><c r="XFD1"><v>1</v></c></row>'
    path.write_bytes(workbook_bytes(sheet_xml(row * 400_000)))
    return path


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_ctrl_c_cancels_running_conversions(tmp_path: Path, jobs: str) -> None:
    inbox = tmp_path / "inbox"
    inbox.mkdir()
    slow_workbook(inbox / "slow.xlsx")
    (inbox / "zfast.xlsx").write_bytes(BOOK)
    out = tmp_path / "out"
    # The with-statement closes the pipes whatever happens, so that a failure
    # here leaves nothing for a later test's garbage collection to find.
    with subprocess.Popen(
        [sys.executable, "-m", "sheetmill", str(inbox), "-o", str(out), "-j", jobs],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    ) as process:
        try:
            deadline = time.monotonic() + 60
            # Interrupted only once the slow conversion is writing its temporary.
            while not (out.is_dir() and leftovers(out)) and time.monotonic() < deadline:
                time.sleep(0.05)
            assert leftovers(out), "the slow conversion never started"
            process.send_signal(signal.SIGINT)
            _, errors = process.communicate(timeout=10)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
    assert process.returncode == 130, errors
    assert errors.endswith(b"sheetmill: interrupted\n")
    assert leftovers(out) == []
    assert not (out / "slow.csv").exists()
