"""The package's limits on metadata from strangers (sheetmill._limits): each
hostile part, built at the size that reaches the real limit (megabytes, a few
kilobytes once compressed), is refused with an error naming the limit, and
memory stays near what the limit allows."""

from __future__ import annotations

import io
import json
import subprocess
import sys
import zipfile
from collections.abc import Callable
from pathlib import Path

import pytest

from packages import TRANSITIONAL, Package, rels_xml, standard, styles_xml, workbook_xml
from sheetmill import LimitExceeded, WorkbookError, _limits
from sheetmill._workbook import date_kinds, read_workbook

try:
    from sheetmill import _native

    def reader(archive: bytes) -> Callable[[str], bytes | None]:
        return lambda name: _native.member(archive, name)

except ImportError:  # the native module is not built yet
    from packages import zip_member_reader as reader

MAIN = TRANSITIONAL["main"]
R = TRANSITIONAL["r"]


def _workbook_around(inside_sheets: bytes, before: bytes = b"") -> bytes:
    return (
        f'<workbook xmlns="{MAIN}" xmlns:r="{R}">'.encode()
        + before
        + b"<sheets>"
        + inside_sheets
        + b'<sheet name="A" sheetId="1" r:id="rId1"/></sheets></workbook>'
    )


def _package(name: str, data: bytes) -> bytes:
    package = standard([("A", "worksheet")], styles=styles_xml({164: "yyyy"}, [164]))
    package.parts[name] = data
    return _compressed(package)


def _compressed(package: Package) -> bytes:
    # Level 9 keeps the megabytes of repeated padding to kilobytes on disk.
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        for part, data in package.parts.items():
            archive.writestr(part, data)
    return buffer.getvalue()


ELEMENTS = _limits.METADATA_ELEMENTS
DEPTH = _limits.METADATA_DEPTH
RUN = _limits.METADATA_RUN_BYTES

# (file, call, the error's message after "book.xlsx: ")
HOSTILE = [
    pytest.param(
        # Unclosed elements, each opening one level deeper: expat would keep a
        # frame for each of the 5 million.
        lambda: _package("xl/workbook.xml", _workbook_around(b"", b"<a>" * 5_000_000)),
        "sheets",
        f"xl/workbook.xml nests elements more than {DEPTH} deep, the limit for a metadata part",
        id="unclosed-elements",
    ),
    pytest.param(
        lambda: _package("xl/workbook.xml", _workbook_around(b"<a/>" * (ELEMENTS + 10))),
        "sheets",
        f"xl/workbook.xml holds more than {ELEMENTS} elements, the limit for a metadata part",
        id="workbook-padding",
    ),
    pytest.param(
        lambda: _package(
            "xl/_rels/workbook.xml.rels",
            rels_xml([("rId1", "worksheet", "worksheets/sheet1.xml")]).replace(
                b"</Relationships>", b"<a/>" * (ELEMENTS + 10) + b"</Relationships>"
            ),
        ),
        "sheets",
        f"xl/_rels/workbook.xml.rels holds more than {ELEMENTS} elements, the limit for a metadata part",
        id="relationships-padding",
    ),
    pytest.param(
        lambda: _package(
            "xl/styles.xml",
            styles_xml({164: "yyyy"}, [164]).replace(b"</styleSheet>", b"<a/>" * (ELEMENTS + 10) + b"</styleSheet>"),
        ),
        "iso",
        f"xl/styles.xml holds more than {ELEMENTS} elements, the limit for a metadata part",
        id="styles-padding",
    ),
    pytest.param(
        # One start tag of a million attributes: expat holds them all, at a
        # few hundred bytes each, before any handler runs.
        lambda: _package(
            "xl/workbook.xml",
            _workbook_around(b"", b"<a " + b" ".join(b'b%d=""' % i for i in range(1_000_000)) + b"/>"),
        ),
        "sheets",
        f"xl/workbook.xml holds a tag or text of more than {RUN} bytes, the limit for a metadata part",
        id="attributes",
    ),
    pytest.param(
        lambda: _package(
            "xl/workbook.xml",
            workbook_xml([(f"S{i}", "rId1") for i in range(_limits.SHEETS + 1)]),
        ),
        "sheets",
        f"xl/workbook.xml lists more than {_limits.SHEETS} sheets, the limit for a workbook",
        id="sheets",
    ),
    pytest.param(
        lambda: _package(
            "xl/styles.xml",
            styles_xml({164: "y" * (_limits.FORMAT_CODE_CHARACTERS + 1)}, [164]),
        ),
        "iso",
        f"number format 164 in xl/styles.xml is longer than {_limits.FORMAT_CODE_CHARACTERS} characters, "
        "the limit for a format code (Excel's own is 255)",
        id="format-code",
    ),
    pytest.param(
        # 64 MiB and one byte of blanks after the root: well-formed, but more
        # than a metadata part may inflate to.
        lambda: _package(
            "xl/workbook.xml",
            workbook_xml([("A", "rId1")]) + b" " * (_limits.METADATA_PART_BYTES + 1),
        ),
        "sheets",
        f"xl/workbook.xml is larger than {_limits.METADATA_PART_BYTES} bytes, the limit for a metadata part",
        id="part-size",
    ),
]

# In a child interpreter, so that peak resident memory (VmHWM) is the call's
# own; the growth past the interpreter's size after import is reported.
CHILD = """
import json, re, sys
import sheetmill

def peak():
    status = open('/proc/self/status').read()
    return int(re.search(r'VmHWM:\\s*(\\d+) kB', status).group(1)) >> 10

path, call = sys.argv[1], sys.argv[2]
# Each case is to meet its own limit: the time limit, tested on its own, is
# lifted so that a busy machine's slowness is not taken for it.
sheetmill._limits.METADATA_SECONDS = 600.0
base = peak()
try:
    if call == "sheets":
        sheetmill.sheets(path)
    else:
        sheetmill.convert(path, dates="iso")
    outcome = ["returned", ""]
except Exception as error:
    outcome = [type(error).__name__, str(error)]
print(json.dumps([outcome, peak() - base]))
"""


@pytest.mark.slow
@pytest.mark.parametrize(("build", "call", "message"), HOSTILE)
def test_hostile_metadata_is_refused_naming_the_limit(
    tmp_path: Path, build: Callable[[], bytes], call: str, message: str
) -> None:
    data = build()
    assert len(data) < 3_000_000
    path = tmp_path / "book.xlsx"
    path.write_bytes(data)
    run = subprocess.run(
        [sys.executable, "-c", CHILD, str(path), call], capture_output=True, text=True, timeout=120
    )
    assert run.returncode == 0, run.stderr
    (kind, text), growth_mib = json.loads(run.stdout)
    assert (kind, text) == ("LimitExceeded", f"{path}: {message}")
    # At most the inflated part (64 MiB for the largest) with its bytes
    # object, and expat's and the reader's own small state.
    assert growth_mib < 200, growth_mib


def test_time_limit_covers_all_metadata_of_a_call(monkeypatch: pytest.MonkeyPatch) -> None:
    archive = standard([("A", "worksheet")]).archive()
    monkeypatch.setattr(_limits, "METADATA_SECONDS", 0.0)
    with pytest.raises(LimitExceeded, match=r"^book\.xlsx: reading \S+ took longer than 0 s, the limit for a workbook's metadata$"):
        read_workbook(reader(archive), "book.xlsx")
    with pytest.raises(LimitExceeded, match=r"^book\.xlsx: reading xl/styles\.xml took longer than 0 s"):
        date_kinds(styles_xml({}, [14]), "xl/styles.xml", "book.xlsx")


def test_limits_are_workbook_errors() -> None:
    assert issubclass(LimitExceeded, WorkbookError) and issubclass(WorkbookError, ValueError)


@pytest.mark.parametrize(
    ("name", "text"),
    [
        # just within each limit: read as ever
        ("elements", b"<a/>" * (ELEMENTS - 100)),
        ("depth", b"<a>" * (DEPTH - 3) + b"</a>" * (DEPTH - 3)),
        ("run", b"<a b='" + b"x" * (RUN - 10) + b"'/>"),
    ],
)
def test_just_within_the_limits(name: str, text: bytes, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(_limits, "METADATA_SECONDS", 600.0)
    found = read_workbook(reader(_package("xl/workbook.xml", _workbook_around(b"", text))), "book.xlsx")
    assert [sheet.name for sheet in found.sheets] == ["A"], name


def test_format_code_at_the_limit_is_classified() -> None:
    code = "yyyy" + "0" * (_limits.FORMAT_CODE_CHARACTERS - 4)
    assert date_kinds(styles_xml({164: code}, [164]), "xl/styles.xml", "book.xlsx") == b"\x01"


def test_sheets_at_the_limit_are_listed(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(_limits, "SHEETS", 3)
    package = standard([("A", "worksheet"), ("B", "worksheet"), ("C", "worksheet")])
    assert len(read_workbook(reader(package.archive()), "book.xlsx").sheets) == 3
    package.parts["xl/workbook.xml"] = workbook_xml([("A", "rId1"), ("B", "rId2"), ("C", "rId3"), ("D", "rId1")])
    with pytest.raises(LimitExceeded, match="lists more than 3 sheets"):
        read_workbook(reader(package.archive()), "book.xlsx")
