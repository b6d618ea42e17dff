"""The _sheetmill module as Python sees it: surface, arguments, errors, lock."""

from __future__ import annotations

import glob
import importlib
import os
import pathlib
import subprocess
import sys
import threading
import time
import zipfile

import pytest

import _sheetmill
import _sheetmill_testing as core
from workbooks import sheet_xml, sst_xml, workbook_bytes, write_workbook
from ziplayout import Member, build_archive

# AddressSanitizer reserves terabytes of shadow memory and grows RSS, so the
# memory-limit tests mean nothing under it.
unsanitized = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="memory limits under ASan")

ROWS = '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1"><v>2.5</v></c></row>'
EXPECTED = b"hello,2.5\n"


@pytest.fixture
def book(tmp_path):
    return write_workbook(tmp_path / "book.xlsx", sheet_xml(ROWS), sst_xml(["<t>hello</t>"] * 5))


def test_module_surface():
    assert _sheetmill.__doc__ == "vellomar ultra-fast xlsx -> csv converter (libdeflate + multithreaded XML scan)"
    assert _sheetmill.convert.__doc__.startswith(
        "convert(path: os.PathLike | str | bytes) -> bytes\n\n"
        "Convert the first worksheet of an xlsx file to CSV bytes.\nThrows RuntimeError on failure.")
    public = [name for name in dir(_sheetmill) if not name.startswith("_")]
    assert public == ["convert"]
    # a second import after removal from sys.modules gives the same object
    del sys.modules["_sheetmill"]
    assert importlib.import_module("_sheetmill") is _sheetmill


def test_path_types_reach_the_same_file(book, tmp_path):
    as_bytes = os.fsencode(book)
    for label, call in {
        "str": lambda: _sheetmill.convert(book),
        "bytes": lambda: _sheetmill.convert(as_bytes),
        "pathlib": lambda: _sheetmill.convert(pathlib.Path(book)),
        "keyword": lambda: _sheetmill.convert(path=book),
        "__fspath__ bytes": lambda: _sheetmill.convert(type("P", (), {"__fspath__": lambda s: as_bytes})()),
    }.items():
        assert call() == EXPECTED, label


def test_non_utf8_path_bytes_reach_the_file_system(book, tmp_path):
    odd = os.path.join(os.fsencode(tmp_path), b"caf\xe9-\xff.xlsx")
    os.link(book, odd)
    assert _sheetmill.convert(odd) == EXPECTED
    assert _sheetmill.convert(os.fsdecode(odd)) == EXPECTED  # surrogate-escaped str


class RaisingPath:
    def __fspath__(self):
        raise KeyError("not shown")


class IntPath:
    def __fspath__(self):
        return 3


@pytest.mark.parametrize("args, kwargs", [
    ((1,), {}), ((None,), {}), ((bytearray(b"a.xlsx"),), {}), ((), {}),
    (("a", "b"), {}), ((), {"file": "a.xlsx"}), (("a\0b",), {}), ((b"a\0b",), {}),
    ((RaisingPath(),), {}), ((IntPath(),), {}),
])
def test_arguments_that_are_not_paths_raise_type_error(args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments") as info:
        _sheetmill.convert(*args, **kwargs)
    assert info.value.__cause__ is None and "not shown" not in str(info.value)


def _corrupt_sheet_archive():
    return build_archive([Member(b"xl/worksheets/sheet1.xml", b"<row/>" * 20, stored=b"\xff" * 30)]).data


@pytest.mark.parametrize("label, content, exception, message", [
    ("empty file", b"", RuntimeError, "sheet1.xml not found"),
    ("shorter than an end record", b"PK\x05\x06", RuntimeError, "sheet1.xml not found"),
    ("not a zip", b"%PDF-1.4\n" * 100, RuntimeError, "sheet1.xml not found"),
    ("no worksheet", build_archive([Member(b"xl/workbook.xml", b"<w/>")]).data,
     RuntimeError, "sheet1.xml not found"),
    ("corrupt worksheet", _corrupt_sheet_archive(), RuntimeError, "decompress failed"),
    ("empty stored worksheet", workbook_bytes(b"", None, zipfile.ZIP_STORED), RuntimeError, "decompress failed"),
    ("empty deflated worksheet", workbook_bytes(b"", None), RuntimeError, "decompress failed"),
])
def test_conversion_errors(tmp_path, book, label, content, exception, message):
    path = tmp_path / "bad.xlsx"
    path.write_bytes(content)
    with pytest.raises(exception) as info:
        _sheetmill.convert(path)
    assert str(info.value) == message, label
    assert _sheetmill.convert(book) == EXPECTED, "the next call works"


def test_file_system_errors(tmp_path, book):
    missing = str(tmp_path / "missing.xlsx")
    unreadable = tmp_path / "secret.xlsx"
    unreadable.write_bytes(b"x")
    unreadable.chmod(0)
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    cases = [
        (missing, RuntimeError, "cannot open " + missing),
        (str(tmp_path), RuntimeError, "cannot open " + str(tmp_path)),
        # a FIFO cannot be sized; opening it must not wait for a writer
        (fifo, ValueError, "cannot create std::vector larger than max_size()"),
        ("/dev/null", RuntimeError, "sheet1.xml not found"),
    ]
    if os.geteuid() != 0:  # root reads files whatever their mode
        cases.append((str(unreadable), RuntimeError, "cannot open " + str(unreadable)))
    for path, exception, message in cases:
        with pytest.raises(exception) as info:
            _sheetmill.convert(path)
        assert str(info.value) == message, path
    assert _sheetmill.convert(book) == EXPECTED


def test_shared_strings_member_of_64_bytes_is_skipped(tmp_path):
    # The member is parsed only when its uncompressed size exceeds 64 bytes.
    rows = sheet_xml('<row><c t="s"><v>0</v></c></row>')
    for size, expected in ((64, b"0\n"), (65, b"x\n")):
        item = b"<si><t>x</t></si>"
        shared = item + b" " * (size - len(item))
        path = write_workbook(tmp_path / f"s{size}.xlsx", rows, shared)
        assert _sheetmill.convert(path) == expected, size


def test_worksheet_without_rows_is_empty(tmp_path):
    path = write_workbook(tmp_path / "empty.xlsx", sheet_xml(""))
    assert _sheetmill.convert(path) == b""


@unsanitized
def test_claimed_size_does_not_allocate_it(tmp_path):
    # A tiny archive whose worksheet claims 4 GiB converts with little memory.
    sheet = sheet_xml("<row><c><v>1</v></c></row>")
    data = build_archive([Member(b"xl/worksheets/sheet1.xml", sheet, uncompressed_size=0xFFFFFFFF)]).data
    path = tmp_path / "claims.xlsx"
    path.write_bytes(data)
    # VmPeak counts address space reserved even if never touched, which is how
    # an uncapped buffer would show; the child's figures start at its exec.
    script = ("import sys, _sheetmill\n"
              "out = _sheetmill.convert(sys.argv[1])\n"
              "status = dict(l.split(':', 1) for l in open('/proc/self/status'))\n"
              "print(out, status['VmPeak'].split()[0])")
    result = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, check=True)
    out, peak_kib = result.stdout.rsplit(" ", 1)
    assert out == "b'1\\n'"
    assert int(peak_kib) < 1024 * 1024


def test_other_threads_run_while_converting(tmp_path):
    rows = "".join(f'<row r="{i}"><c r="A{i}"><v>{i}</v></c><c r="B{i}" t="s"><v>{i % 3}</v></c></row>'
                   for i in range(1, 400_001))
    path = write_workbook(tmp_path / "big.xlsx", sheet_xml(rows), sst_xml(["<t>a</t>", "<t>b</t>", "<t>c</t>"]))
    stamps: list[float] = []
    done = threading.Event()

    def stamp():
        while not done.is_set():
            stamps.append(time.perf_counter())

    ticker = threading.Thread(target=stamp)
    ticker.start()
    try:
        while not stamps:
            time.sleep(0.001)
        start = time.perf_counter()
        out = _sheetmill.convert(path)
        end = time.perf_counter()
    finally:
        done.set()
        ticker.join()
    assert out.count(b"\n") == 400_000
    # Had the call kept the lock, the other thread could not have run in the
    # middle half of it at all.
    quarter = (end - start) / 4
    assert any(start + quarter < s < end - quarter for s in stamps)


def test_refused_in_subinterpreters():
    interpreters = pytest.importorskip("_interpreters")
    interp = interpreters.create()
    try:
        failure = interpreters.run_string(interp, "import _sheetmill")
    finally:
        interpreters.destroy(interp)
    assert failure is not None and "subinterpreters" in str(failure.msg)


def test_other_python_versions_are_refused(tmp_path):
    others = sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.1[24]*/bin/python3.1[24]")))
    others += [p for p in ("/usr/bin/python3.12", "/usr/bin/python3.14") if os.path.exists(p)]
    if not others:
        pytest.skip("no CPython 3.12 or 3.14 on this machine")
    # Every CPython imports a plain NAME.so, whatever version tag the build gave it.
    (tmp_path / "_sheetmill.so").symlink_to(_sheetmill.__file__)
    # Bound lazily, the 3.13-only symbols the module uses stay unresolved, so its
    # init function runs and refuses the interpreter itself. (Loaded the default
    # way, the dynamic loader refuses it first: still an ImportError.)
    script = ("import os, sys\n"
              "sys.setdlopenflags(os.RTLD_LAZY)\n"
              "sys.path.insert(0, sys.argv[1])\n"
              "try:\n    import _sheetmill\n"
              "except ImportError as e:\n    print(e)\n")
    result = subprocess.run([others[0], "-c", script, str(tmp_path)], capture_output=True, text=True)
    version = subprocess.run([others[0], "-c", "import sys; print(sys.version)"],
                             capture_output=True, text=True).stdout.strip()
    assert result.stdout.strip() == ("Python version mismatch: module was compiled for Python 3.13, "
                                     f"but the interpreter version is incompatible: {version}.")


@unsanitized
def test_memory_running_out_in_the_workers_is_a_memory_error(tmp_path):
    # A small file whose CSV is huge: one long shared string written 4000 times.
    # Under an address-space limit the workers' appends fail; the call must
    # raise MemoryError, not end the process, and the next call must work.
    rows = "".join(f'<row r="{i}"><c r="A{i}" t="s"><v>0</v></c></row>' for i in range(1, 4001))
    big = write_workbook(tmp_path / "big.xlsx", sheet_xml(rows), sst_xml(["<t>" + "x" * 1_000_000 + "</t>"]))
    small = write_workbook(tmp_path / "small.xlsx", sheet_xml(ROWS), sst_xml(["<t>hello</t>"] * 5))
    script = (
        "import resource, sys, _sheetmill\n"
        "resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))\n"
        "for _ in range(3):\n"
        "    try:\n"
        "        _sheetmill.convert(sys.argv[1])\n"
        "        print('converted')\n"
        "    except MemoryError:\n"
        "        print('MemoryError')\n"
        "print(_sheetmill.convert(sys.argv[2]))\n"
    )
    result = subprocess.run([sys.executable, "-c", script, big, small], capture_output=True, text=True)
    assert (result.returncode, result.stdout.split("\n")) == (0, ["MemoryError"] * 3 + [repr(EXPECTED), ""])
