"""Files from strangers and broken exporters: every call either returns bytes
or raises one of the documented exceptions, and never hangs or crashes."""

from __future__ import annotations

import json
import os
import random
import resource
import socket
import struct
import subprocess
import sys
import zipfile

import pytest

import _sheetmill
from workbooks import sheet_xml, sst_xml, workbook_bytes, write_workbook
from ziplayout import Member, build_archive

# The documented failures: (type, exact message or a prefix ending in a space).
DOCUMENTED = [
    (RuntimeError, "cannot open "),
    (RuntimeError, "read error"),
    (RuntimeError, "sheet1.xml not found"),
    (RuntimeError, "decompress failed"),
    (ValueError, "cannot create std::vector larger than max_size()"),
    # the input limits
    (RuntimeError, "sharedStrings.xml inflates to more than "),
    (RuntimeError, "sharedStrings.xml: a string passes the limit of "),
    (RuntimeError, "sharedStrings.xml: CDATA texts spelled out pass the size of the XML "),
    (RuntimeError, "a row passes the limit of "),
    (RuntimeError, "sheet1.xml declares an encoding that is not read"),
    (RuntimeError, "sharedStrings.xml declares an encoding that is not read"),
]


def is_documented(error: BaseException) -> bool:
    if isinstance(error, MemoryError):
        return True
    message = str(error)
    return any(
        type(error) is kind and (message == text or (text.endswith(" ") and message.startswith(text)))
        for kind, text in DOCUMENTED
    )


def outcome(path) -> bytes | BaseException:
    """The result of one call, failing the test on anything undocumented."""
    try:
        return _sheetmill.convert(path)
    except Exception as error:  # noqa: BLE001 - judged right here
        assert is_documented(error), f"{type(error).__name__}: {error}"
        return error


ROWS = (
    '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1"><v>2.5</v></c></row>'
    '<row r="2"><c r="A2" t="b"><v>1</v></c><c r="C2" t="inlineStr"><is><t>in &amp; line</t></is></c></row>'
    '<row r="3"/>'
    '<row r="4"><c r="B4" t="str"><f>A1&amp;"!"</f><v>say "hi"!</v></c><c r="D4"><v>-1E-3</v></c></row>'
)
ITEMS = ["<t>hello, world</t>", '<r><t>rich</t></r><r><rPr><b/></rPr><t> "text"</t></r>']
CSV = b'"hello, world","rich ""text""",2.5\nTRUE,,in & line\n\n,"say ""hi""!",,-1E-3\n'
SHEET = sheet_xml(ROWS)
SHARED = sst_xml(ITEMS)


@pytest.fixture(scope="module")
def book() -> bytes:
    return workbook_bytes(SHEET, SHARED)


def convert_bytes(tmp_path, data: bytes, name: str = "book.xlsx"):
    path = tmp_path / name
    path.write_bytes(data)
    return outcome(path)


class Scratch:
    """One file rewritten in place for each case. Emptying a file on disk
    (O_TRUNC) costs milliseconds here; writing over it and cutting its tail
    costs microseconds, which keeps the tables of thousands of cases quick."""

    def __init__(self, path):
        self.path = path
        self.file = open(path, "w+b")  # noqa: SIM115 - closed by the fixture

    def put(self, data: bytes):
        self.file.seek(0)
        self.file.write(data)
        self.file.truncate()
        self.file.flush()
        return self.path


@pytest.fixture
def scratch(tmp_path):
    s = Scratch(tmp_path / "scratch.xlsx")
    yield s
    s.file.close()


def test_small_workbook_converts(tmp_path, book):
    assert convert_bytes(tmp_path, book) == CSV


def test_every_truncation_of_the_archive_fails_cleanly(scratch, book):
    # The end record is the last thing in the file: no cut copy may pass for
    # a workbook.
    scratch.put(book)
    for n in reversed(range(len(book))):
        scratch.file.truncate(n)
        scratch.file.flush()
        result = outcome(scratch.path)
        assert isinstance(result, RuntimeError), n


def test_every_truncation_of_the_worksheet_gives_a_prefix_of_its_csv(scratch):
    # The archive is sound, only the XML is cut: what converts is a prefix of
    # the whole sheet's CSV (cells written whole or not at all, nothing made up).
    for n in range(1, len(SHEET) + 1):
        result = outcome(scratch.put(workbook_bytes(SHEET[:n], SHARED, zipfile.ZIP_STORED)))
        assert isinstance(result, bytes), n
        assert CSV.startswith(result), (n, SHEET[:n][-40:], result)


def changed(data: bytes, rng: random.Random) -> bytes:
    """`data` with one to four bytes replaced at random places."""
    out = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        out[rng.randrange(len(out))] = rng.randrange(256)
    return bytes(out)


def test_random_byte_changes_in_the_archive(scratch, book):
    for seed in range(1000):
        outcome(scratch.put(changed(book, random.Random(seed))))


@pytest.mark.parametrize("member", ["sheet", "shared strings"])
def test_random_byte_changes_in_the_xml_always_convert(scratch, member):
    # A sound archive around damaged XML: the scanners give up quietly, so the
    # call returns bytes every time, unless the damage named another encoding
    # in the declaration.
    for seed in range(500):
        rng = random.Random(seed)
        sheet, shared = (changed(SHEET, rng), SHARED) if member == "sheet" else (SHEET, changed(SHARED, rng))
        result = outcome(scratch.put(workbook_bytes(sheet, shared)))
        if isinstance(result, BaseException):
            damaged, original = (sheet, SHEET) if member == "sheet" else (shared, SHARED)
            end = original.index(b"?>")
            assert str(result).endswith(" declares an encoding that is not read"), seed
            assert damaged[:end] != original[:end], seed
        else:
            assert isinstance(result, bytes), seed


def patched(data: bytes, offset: int, fmt: str, value: int) -> bytes:
    """`data` with one little-endian field at `offset` rewritten."""
    out = bytearray(data)
    struct.pack_into("<" + fmt, out, offset, value)
    return bytes(out)


SHEET_MEMBER = Member(b"xl/worksheets/sheet1.xml", sheet_xml('<row><c><v>7</v></c></row>'))
STORED_SHEET = Member(b"xl/worksheets/sheet1.xml", sheet_xml('<row><c><v>7</v></c></row>'), method=0)
GOOD = build_archive([SHEET_MEMBER])
END = len(GOOD.data) - 22  # the end record's offset in GOOD


@pytest.mark.parametrize("label, data, expected", [
    ("control: sound archive", GOOD.data, b"7\n"),
    # end record, offset 16: central directory offset
    ("directory offset past the end", patched(GOOD.data, END + 16, "I", len(GOOD.data) + 100), "sheet1.xml not found"),
    ("directory offset 4 GiB - 1", patched(GOOD.data, END + 16, "I", 0xFFFFFFFF), "sheet1.xml not found"),
    # end record, offset 16: directory offset a few bytes before the end, so
    # the record read there would cross it
    ("directory record crossing the end", patched(GOOD.data, END + 16, "I", len(GOOD.data) - 10),
     "sheet1.xml not found"),
    # end record, offsets 8 and 10: record counts far beyond the one record
    ("record count beyond the records", patched(patched(GOOD.data, END + 8, "H", 0xFFFF), END + 10, "H", 0xFFFF),
     b"7\n"),
    # central record, offset 28: name length running past the end
    ("name length past the end", patched(GOOD.data, GOOD.cd_offset + 28, "H", 0xFFFF), "sheet1.xml not found"),
    # central record, offset 42: local header offset
    ("local header past the end", build_archive([Member(SHEET_MEMBER.name, SHEET_MEMBER.content,
                                                        local_header_offset=0xFFFFFFF0)]).data,
     "sheet1.xml not found"),
    ("local header crossing the end", build_archive([Member(SHEET_MEMBER.name, SHEET_MEMBER.content,
                                                            local_header_offset=END - 10)]).data,
     "sheet1.xml not found"),
    # local header, offset 28: extra length putting the data past the end
    ("local extra past the end", patched(GOOD.data, 28, "H", 0xFFFF), "sheet1.xml not found"),
    # central record, offset 20: compressed size beyond the archive
    ("compressed size past the end", build_archive([Member(SHEET_MEMBER.name, SHEET_MEMBER.content,
                                                           compressed_size=0xFFFFFFFF)]).data,
     "decompress failed"),
    # central record, offset 24: a stored member's size beyond the archive
    ("stored size past the end", build_archive([Member(STORED_SHEET.name, STORED_SHEET.content, method=0,
                                                       uncompressed_size=0xFFFFFFFF)]).data,
     "decompress failed"),
    # central record, offset 10: a method nobody writes, its bytes random
    ("unknown method", build_archive([Member(SHEET_MEMBER.name, SHEET_MEMBER.content, method=99,
                                             stored=bytes(random.Random(1).randrange(256) for _ in range(64)))]).data,
     "decompress failed"),
    # end record, offset 20: a comment length claiming more than there is
    ("comment length past the end", patched(GOOD.data, END + 20, "H", 0xFFFF), b"7\n"),
])
def test_offsets_and_sizes_pointing_outside(tmp_path, label, data, expected):
    result = convert_bytes(tmp_path, data)
    if isinstance(expected, bytes):
        assert result == expected, label
    else:
        assert isinstance(result, RuntimeError) and str(result) == expected, label


def test_small_archives_claiming_4_gib_stay_small(tmp_path):
    # Each archive is about 1 KB; the central directory claims 4 GiB - 1 for
    # a member. Peak memory of a fresh interpreter must stay far below that.
    sheet = sheet_xml('<row><c t="s"><v>0</v></c></row>' * 20)
    shared = sst_xml(["<t>x</t>"] * 20)
    claims = {
        "deflated sheet": [Member(b"xl/worksheets/sheet1.xml", sheet, uncompressed_size=0xFFFFFFFF)],
        "stored sheet": [Member(b"xl/worksheets/sheet1.xml", sheet, method=0, uncompressed_size=0xFFFFFFFF)],
        "shared strings": [Member(b"xl/worksheets/sheet1.xml", sheet),
                           Member(b"xl/sharedStrings.xml", shared, uncompressed_size=0xFFFFFFFF)],
        "both, compressed size too": [
            Member(b"xl/worksheets/sheet1.xml", sheet, uncompressed_size=0xFFFFFFFF, compressed_size=0xFFFFFFFF),
            Member(b"xl/sharedStrings.xml", shared, uncompressed_size=0xFFFFFFFF)],
    }
    paths = []
    for label, members in claims.items():
        data = build_archive(members).data
        assert len(data) < 1200, label
        path = tmp_path / f"{len(paths)}.xlsx"
        path.write_bytes(data)
        paths.append(str(path))
    # Peak virtual size counts an allocation even if its pages are never
    # touched; peak resident size (VmHWM, not ru_maxrss, which keeps the
    # parent's size from before the child's exec) counts what was filled.
    script = (
        "import json, re, sys, _sheetmill\n"
        "results = []\n"
        "for path in sys.argv[1:]:\n"
        "    try:\n"
        "        results.append(_sheetmill.convert(path).decode())\n"
        "    except RuntimeError as error:\n"
        "        results.append(str(error))\n"
        "status = open('/proc/self/status').read()\n"
        "peaks = [int(re.search(name + r':\\s*(\\d+) kB', status).group(1)) for name in ('VmPeak', 'VmHWM')]\n"
        "print(json.dumps([results, peaks]))\n"
    )
    run = subprocess.run([sys.executable, "-c", script, *paths], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    results, (virtual_kib, resident_kib) = json.loads(run.stdout)
    # Without the shared strings the sheet writes the indices themselves.
    assert results == ["0\n" * 20, "decompress failed", "x\n" * 20, "decompress failed"]
    assert virtual_kib < 3 << 20 and resident_kib < 200 << 10


def overcommit_always() -> bool:
    with open("/proc/sys/vm/overcommit_memory") as f:
        return f.read().strip() == "1"


def no_thread_stacks():
    # glibc sizes a new thread's stack from RLIMIT_STACK: at 1 TiB none can be
    # mapped, while the main thread, already running, is unaffected.
    resource.setrlimit(resource.RLIMIT_STACK, (1 << 40, resource.RLIM_INFINITY))


@pytest.mark.skipif(overcommit_always(), reason="with overcommit always on, even a 1 TiB stack maps")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="stack limits under ASan")
def test_workers_that_cannot_start(tmp_path, book):
    # As when a process is out of threads or address space: the workers that
    # did start are joined and the system's error is raised as RuntimeError
    # (or memory runs out first); the process lives on.
    path = tmp_path / "book.xlsx"
    path.write_bytes(book)
    script = (
        "import sys, _sheetmill\n"
        "for _ in range(2):\n"
        "    try:\n"
        "        print(repr(_sheetmill.convert(sys.argv[1])))\n"
        "    except Exception as error:\n"
        "        print(type(error).__name__, error)\n"
    )
    run = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, timeout=60,
                         preexec_fn=no_thread_stacks)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert len(lines) == 2
    for line in lines:
        assert line in (repr(CSV), "MemoryError std::bad_alloc", "RuntimeError Resource temporarily unavailable")


XFD = "," * 16383


@pytest.mark.parametrize("label, rows, expected", [
    # references of 4, 8 and 20 letters lie beyond XFD and count as none
    ("4 letters", '<row><c r="B1"><v>1</v></c><c r="AAAA1"><v>2</v></c></row>', b",1,2\n"),
    ("8 letters", '<row><c r="ZZZZZZZZ1"><v>1</v></c><c r="C1"><v>2</v></c></row>', b"1,,2\n"),
    ("20 letters", f'<row><c r="{"Z" * 20}1"><v>1</v></c></row>', b"1\n"),
    ("XFD", '<row><c r="XFD1"><v>1</v></c></row>', f"{XFD}1\n".encode()),
    ("XFE", '<row><c r="XFE1"><v>1</v></c></row>', b"1\n"),
    # a shared-string index of 2^40, or negative, names no item
    ("index 2^40", '<row><c t="s"><v>1099511627776</v></c><c r="B1"><v>5</v></c></row>', b",5\n"),
    ("index 2^32", '<row><c t="s"><v>4294967296</v></c><c r="B1"><v>5</v></c></row>', b",5\n"),
    ("index -1", '<row><c t="s"><v>-1</v></c><c r="B1"><v>5</v></c></row>', b",5\n"),
])
def test_references_and_indices_out_of_range(tmp_path, label, rows, expected):
    data = workbook_bytes(sheet_xml(rows), sst_xml(["<t>only item, long enough to be read</t>"]))
    assert convert_bytes(tmp_path, data) == expected, label


def test_row_of_100000_cells_at_xfd(tmp_path):
    rows = '<row r="1">' + '<c r="XFD1"><v>1</v></c>' * 100_000 + "</row>"
    result = convert_bytes(tmp_path, workbook_bytes(sheet_xml(rows)))
    assert isinstance(result, bytes)
    # One line, and no field beyond XFD: the cells all name the same column.
    assert result.count(b"\n") == 1 and result.count(b",") == 16383


@pytest.mark.slow
@pytest.mark.parametrize("where", ["between elements", "in a cell"])
def test_worksheet_that_is_one_100_mb_text_node(tmp_path, where):
    # In a child interpreter, so that the hundreds of megabytes it moves do
    # not stay resident in this one for the rest of the run.
    script = (
        "import sys, zipfile, _sheetmill\n"
        "from workbooks import sheet_xml\n"
        "where, path = sys.argv[1], sys.argv[2]\n"
        "text = b'a' * (100 << 20)\n"
        "body = b'<row><c t=\"inlineStr\"><is><t>' + text + b'</t></is></c></row>' if where == 'in a cell' else text\n"
        "with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as archive:\n"
        "    archive.writestr('xl/worksheets/sheet1.xml', sheet_xml(body))\n"
        "del body\n"
        "result = _sheetmill.convert(path)\n"
        "expected = text + b'\\n' if where == 'in a cell' else b''\n"
        "print('same' if result == expected else 'differs: %d bytes' % len(result))\n"
    )
    run = subprocess.run([sys.executable, "-c", script, where, str(tmp_path / "big.xlsx")],
                         capture_output=True, text=True, timeout=300, cwd=os.path.dirname(__file__))
    assert run.returncode == 0, run.stderr
    assert run.stdout == "same\n"


@pytest.mark.parametrize("label, rows", [
    ("100000 unclosed rows", "<row>" * 100_000),
    ("100000 nested cells", '<row><c r="A1">' * 100_000),
    ("nested values", "<row><c><v>" * 50_000 + "1" + "</v></c></row>" * 50_000),
    ("nested inline strings", '<row><c t="inlineStr">' + "<is><r>" * 50_000 + "<t>x</t>" + "</r></is>" * 50_000),
    ("unclosed everything", '<row r="1"><c r="A1" t="s"><v>0<c><is><t>x<rPh><t>y<f>z'),
    ("tags without names or ends", "<" * 100_000 + ">" * 100_000 + "</" * 1000),
    ("attribute values without quotes' ends", '<row><c r="A1 t="s><v>0</v></c><c r=><v>1</v></c></row>'),
])
def test_deeply_nested_and_unclosed_tags(tmp_path, label, rows):
    data = workbook_bytes(sheet_xml(rows), sst_xml(["<si><t>" * 1000 + "deep"] * 3))
    result = convert_bytes(tmp_path, data)
    assert isinstance(result, bytes), label
    # At most one line per row element.
    assert result.count(b"\n") <= rows.count("row"), label


def test_odd_paths_neither_hang_nor_crash(tmp_path):
    # In a child process with a time limit, so that a hang fails the test
    # instead of stopping the suite.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    fifo_with_writer = tmp_path / "fifo-with-writer"
    os.mkfifo(fifo_with_writer)
    loop = tmp_path / "loop"
    os.symlink(loop, loop)
    dangling = tmp_path / "dangling"
    os.symlink(tmp_path / "nowhere", dangling)
    sock_path = tmp_path / "socket"
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(sock_path))
    cases = {
        str(tmp_path): "RuntimeError: cannot open " + str(tmp_path),
        str(fifo): "ValueError: cannot create std::vector larger than max_size()",
        # A writer holds the other end open and has written a workbook's start.
        str(fifo_with_writer): "ValueError: cannot create std::vector larger than max_size()",
        "/dev/null": "RuntimeError: sheet1.xml not found",
        "/dev/zero": "RuntimeError: sheet1.xml not found",
        # procfs files cannot be sized by seeking to their end
        "/proc/self/status": "ValueError: cannot create std::vector larger than max_size()",
        str(loop): "RuntimeError: cannot open " + str(loop),
        str(dangling): "RuntimeError: cannot open " + str(dangling),
        str(sock_path): "RuntimeError: cannot open " + str(sock_path),
    }
    script = (
        "import json, sys, _sheetmill\n"
        "out = {}\n"
        "for path in sys.argv[1:]:\n"
        "    try:\n"
        "        out[path] = 'bytes: %d' % len(_sheetmill.convert(path))\n"
        "    except Exception as error:\n"
        "        out[path] = '%s: %s' % (type(error).__name__, error)\n"
        "print(json.dumps(out))\n"
    )
    writer_fd = os.open(fifo_with_writer, os.O_RDWR | os.O_NONBLOCK)
    try:
        os.write(writer_fd, b"PK\x03\x04" + b"\0" * 100)
        run = subprocess.run([sys.executable, "-c", script, *cases], capture_output=True, text=True, timeout=60)
    finally:
        os.close(writer_fd)
        listener.close()
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == cases


@pytest.mark.slow
def test_file_truncated_while_being_read(tmp_path):
    # A child process cuts the file to half its size and writes the second
    # half back, over and over, while this process converts it. A call may
    # see the whole file, a cut one, or a read that ends early: any documented
    # outcome will do. (Successes are not compared with the CSV: a read racing
    # the cut can get zeros in place of data, which the converter, checking no
    # CRC, turns into a wrong CSV now and then; reported.)
    rows = "".join(f'<row r="{i}"><c r="A{i}"><v>{i}</v></c><c r="B{i}"><v>{i * 7}</v></c></row>'
                   for i in range(1, 150_001))
    path = tmp_path / "moving.xlsx"
    write_workbook(path, sheet_xml(rows), None, zipfile.ZIP_STORED)
    script = (
        "import os, sys, time\n"
        "path, flag = sys.argv[1], sys.argv[2]\n"
        "data = open(path, 'rb').read()\n"
        "half = len(data) // 2\n"
        "fd = os.open(path, os.O_WRONLY)\n"
        "end = time.monotonic() + 60\n"
        "while time.monotonic() < end and os.path.exists(flag):\n"
        "    os.ftruncate(fd, half)\n"
        "    os.pwrite(fd, data[half:], half)\n"
    )
    flag = tmp_path / "cutting"
    flag.touch()
    cutter = subprocess.Popen([sys.executable, "-c", script, str(path), str(flag)])
    kinds = set()
    try:
        for _ in range(60):
            result = outcome(path)
            kinds.add("bytes" if isinstance(result, bytes) else str(result))
    finally:
        flag.unlink()
        cutter.wait(timeout=60)
    assert kinds <= {"bytes", "sheet1.xml not found", "decompress failed", "read error"}
