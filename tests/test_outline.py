"""The one-call native reading of a workbook's metadata (read_outline)
against the long way (read_workbook), which it stands in for: whatever it
reads, it reads the same; whatever it does not cover, it refuses (None),
leaving the long way to read it or word the error."""

from __future__ import annotations

import io
import os
import random
import re
import subprocess
import sys
import threading
import zipfile
from collections.abc import Callable
from pathlib import Path

import openpyxl
import pytest
import xlsxwriter

import sheetmill
from packages import STRICT, Package, rels_xml, standard, styles_xml, workbook_xml
from workbooks import sheet_xml
from sheetmill import WorkbookError, _limits, _native
from sheetmill._errors import check_members, member_reader
from sheetmill._workbook import BUILTIN_KINDS, Budget, Sheet, Workbook, format_kind, read_outline, read_workbook


def long_way(archive: bytes) -> Workbook | str:
    """The metadata as the package read it before the outline, or the text
    of its error."""
    try:
        check_members(archive, "workbook")
        return read_workbook(member_reader(archive, "workbook"), "workbook")
    except WorkbookError as error:
        return str(error)


def outline(archive: bytes) -> Workbook | None:
    return read_outline(archive, Budget())


ROOT_RELS = "_rels/.rels"
WORKBOOK = "xl/workbook.xml"
WORKBOOK_RELS = "xl/_rels/workbook.xml.rels"


def edited(package: Package, *changes: tuple[str, bytes]) -> bytes:
    """`package` with each (part, data) of `changes` put in."""
    return Package({**package.parts, **dict(changes)}).archive()


def xlsxwriter_book() -> bytes:
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True})
    data = book.add_worksheet("Data")
    data.write(0, 0, "a")
    data.write(1, 0, 1)
    chart = book.add_chart({"type": "line"})
    chart.add_series({"values": "=Data!$A$2:$A$2"})
    book.add_chartsheet("Chart").set_chart(chart)
    book.add_worksheet("Hidden").hide()
    book.close()
    return out.getvalue()


def openpyxl_book() -> bytes:
    book = openpyxl.Workbook()
    book.active.title = "First"
    book.active["A1"] = "x"
    book.create_sheet("Second").sheet_state = "veryHidden"
    book.epoch = openpyxl.utils.datetime.CALENDAR_MAC_1904
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


BASE = standard([("A", "worksheet"), ("B", "chartsheet"), ("C", "worksheet")], styles=styles_xml({}, [0]), strings=["s"])

# Cells in every style of DATED's styles part: built-in date and time ids, a
# custom date-time code, a code that redefines built-in 14 as a number, an
# elapsed time, a text value in a date style, a style past the list.
DATED_SHEET = sheet_xml(
    '<row r="1">'
    + "".join(f'<c r="{chr(65 + i)}1" s="{i}"><v>46027.6041666667</v></c>' for i in range(7))
    + '<c r="H1" s="1" t="str"><v>text</v></c><c r="I1" s="99"><v>46027</v></c></row>'
)
DATED_STYLES = styles_xml({164: "dd/mm/yyyy\\ h:mm", 14: "0.00", 165: "[h]:mm"}, [0, 15, 164, 14, 21, 165, 22])


def dated(date1904: bool = False) -> bytes:
    package = standard([("A", "worksheet")], date1904=date1904, styles=DATED_STYLES)
    return edited(package, ("xl/worksheets/sheet1.xml", DATED_SHEET))

# Packages the outline reads: each the same as the long way.
COVERED: list[tuple[str, Callable[[], bytes]]] = [
    ("xlsxwriter", xlsxwriter_book),
    ("openpyxl, 1904, very hidden", openpyxl_book),
    ("standard", BASE.archive),
    ("strict namespaces", lambda: standard([("A", "worksheet")], STRICT, date1904=True).archive()),
    ("no styles or strings", lambda: standard([("A", "worksheet")]).archive()),
    ("date styles", dated),
    ("date styles, 1904", lambda: dated(True)),
    ("styles with no date", lambda: edited(standard([("A", "worksheet")], styles=styles_xml({164: "0.0%"}, [0, 164, 46])),
                                           ("xl/worksheets/sheet1.xml", DATED_SHEET))),
    (
        "absolute targets",
        lambda: edited(
            BASE,
            (ROOT_RELS, rels_xml([("rId1", "officeDocument", "/xl/workbook.xml")])),
            (WORKBOOK_RELS, rels_xml([("rId1", "worksheet", "/xl/worksheets/sheet1.xml"), ("rId2", "styles", "/xl/styles.xml")])),
        ),
    ),
    (
        # a sheet with no relationship, one of a type no sheet has, one
        # without an id: unusable, each with its reason
        "unusable sheets",
        lambda: edited(BASE, (WORKBOOK, workbook_xml([("A", "rId1"), ("B", "rId9"), ("C", "rIdStyles"), ("D", "")]))),
    ),
    (
        # the first of a repeated id, an external one skipped, a second
        # shared strings relationship ignored
        "repeated and external relationships",
        lambda: edited(
            BASE,
            (
                WORKBOOK_RELS,
                rels_xml(
                    [
                        ("rId1", "worksheet", "worksheets/sheet1.xml"),
                        ("rId1", "worksheet", "worksheets/sheet3.xml"),
                        ("rIdS", "sharedStrings", "one.xml"),
                        ("rIdT", "sharedStrings", "two.xml"),
                    ]
                ).replace(b'Target="one.xml"', b'Target="one.xml" TargetMode="External"'),
            ),
        ),
    ),
    (
        # no officeDocument relationship: the workbook part where Excel puts it
        "no office document relationship",
        lambda: edited(BASE, (ROOT_RELS, rels_xml([("rId1", "core-properties", "docProps/core.xml")]))),
    ),
    (
        "workbook part elsewhere",
        lambda: Package(
            {
                ROOT_RELS: rels_xml([("rId1", "officeDocument", "book/main.xml")]),
                "book/main.xml": workbook_xml([("Only", "rId1", "hidden")]),
                "book/_rels/main.xml.rels": rels_xml([("rId1", "worksheet", "sheets/one.xml")]),
                "book/sheets/one.xml": BASE.parts["xl/worksheets/sheet1.xml"],
            }
        ).archive(),
    ),
]


@pytest.mark.parametrize("make", [make for _, make in COVERED], ids=[name for name, _ in COVERED])
def test_outline_reads_as_the_long_way(make: Callable[[], bytes]) -> None:
    archive = make()
    quick = outline(archive)
    assert quick is not None
    assert quick == long_way(archive)


def with_crc(archive: bytes, name: str, crc: int) -> bytes:
    """`archive` with the central directory's CRC-32 of `name` replaced."""
    data = bytearray(archive)
    at = 0
    while True:
        # a central directory record: its signature
        at = data.index(b"PK\x01\x02", at)
        # the name's length, 2 bytes at +28; the name itself from +46
        length = int.from_bytes(data[at + 28 : at + 30], "little")
        if bytes(data[at + 46 : at + 46 + length]) == name.encode():
            # the CRC-32, 4 bytes at +16
            data[at + 16 : at + 20] = crc.to_bytes(4, "little")
            break
        at += 4
    with zipfile.ZipFile(io.BytesIO(bytes(data))) as control, pytest.raises(zipfile.BadZipFile, match="CRC"):
        control.read(name)
    return bytes(data)


def duplicated(archive: bytes, name: str) -> bytes:
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(archive)) as source, zipfile.ZipFile(out, "w") as target:
        for info in source.infolist():
            target.writestr(info, source.read(info))
        # Another spelling of the same part name: zipfile keeps both.
        target.writestr(name.upper(), source.read(name))
    return out.getvalue()


# Packages the outline leaves to the long way, which reads them or words
# their error.
REFUSED: list[tuple[str, Callable[[], bytes]]] = [
    ("duplicate member", lambda: duplicated(BASE.archive(), WORKBOOK)),
    ("damaged workbook part", lambda: with_crc(BASE.archive(), WORKBOOK, 0)),
    ("no root relationships", lambda: Package({k: v for k, v in BASE.parts.items() if k != ROOT_RELS}).archive()),
    ("no workbook relationships", lambda: Package({k: v for k, v in BASE.parts.items() if k != WORKBOOK_RELS}).archive()),
    ("empty root relationships", lambda: edited(BASE, (ROOT_RELS, b""))),
    ("binary workbook part", lambda: edited(BASE, (ROOT_RELS, rels_xml([("rId1", "officeDocument", "xl/workbook.bin")])))),
    (
        "target to normalise",
        lambda: edited(BASE, (WORKBOOK_RELS, rels_xml([("rId1", "worksheet", "../xl/./worksheets/sheet1.xml")]))),
    ),
    ("backslash target", lambda: edited(BASE, (WORKBOOK_RELS, rels_xml([("rId1", "worksheet", "worksheets\\sheet1.xml")])))),
    (
        "date1904 spelled otherwise",
        lambda: edited(BASE, (WORKBOOK, BASE.parts[WORKBOOK].replace(b"<workbookPr/>", b'<workbookPr date1904=" 1"/>'))),
    ),
    ("unknown sheet state", lambda: edited(BASE, (WORKBOOK, workbook_xml([("A", "rId1", "gone")])))),
    ("sheet without a name", lambda: edited(BASE, (WORKBOOK, workbook_xml([("A", "rId1")]).replace(b'name="A" ', b"")))),
    (
        "comment in the workbook part",
        lambda: edited(BASE, (WORKBOOK, BASE.parts[WORKBOOK].replace(b"<sheets>", b"<!-- c --><sheets>"))),
    ),
    ("not well-formed", lambda: edited(BASE, (WORKBOOK, BASE.parts[WORKBOOK][:-3]))),
]


@pytest.mark.parametrize("make", [make for _, make in REFUSED], ids=[name for name, _ in REFUSED])
def test_outline_leaves_the_rest_to_the_long_way(make: Callable[[], bytes]) -> None:
    archive = make()
    assert outline(archive) is None
    # The package reads it (or fails) exactly as the long way does.
    expected = long_way(archive)
    try:
        got: list[Sheet] | str = sheetmill.sheets(archive)
    except WorkbookError as error:
        got = str(error)
    assert got == (list(expected.sheets) if isinstance(expected, Workbook) else expected)


def test_outline_refuses_past_the_sheet_limit(monkeypatch: pytest.MonkeyPatch) -> None:
    archive = BASE.archive()
    monkeypatch.setattr(_limits, "SHEETS", 2)
    assert outline(archive) is None
    with pytest.raises(WorkbookError, match=r"lists more than 2 sheets"):
        sheetmill.sheets(archive)
    monkeypatch.setattr(_limits, "SHEETS", 3)
    assert outline(archive) is not None


def test_outline_refuses_a_part_past_the_size_limit(monkeypatch: pytest.MonkeyPatch) -> None:
    archive = BASE.archive()
    monkeypatch.setattr(_limits, "METADATA_PART_BYTES", len(BASE.parts["xl/workbook.xml"]) - 1)
    assert outline(archive) is None
    with pytest.raises(WorkbookError, match=r"xl/workbook\.xml is larger than"):
        sheetmill.sheets(archive)


def test_time_limit_covers_the_outline(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(_limits, "METADATA_SECONDS", 0.0)
    with pytest.raises(WorkbookError, match=r"^workbook: reading \S+ took longer than 0 s"):
        sheetmill.sheets(BASE.archive())


def test_time_limit_names_the_part_being_read(monkeypatch: pytest.MonkeyPatch) -> None:
    # _rels/.rels is read and remembered here; the workbook part below is new
    # to the reader, so the time runs out while that part is read.
    assert outline(BASE.archive()) is not None
    slow = edited(BASE, (WORKBOOK, workbook_xml([("Late", "rId1")])))
    monkeypatch.setattr(_limits, "METADATA_SECONDS", 0.0)
    with pytest.raises(_native.TimeLimitError, match=r"^xl/workbook\.xml$"):
        _native.workbook_outline(
            slow, _limits.METADATA_PART_BYTES, _limits.METADATA_RUN_BYTES, _limits.METADATA_ELEMENTS,
            _limits.METADATA_DEPTH, _limits.SHEETS, 0.0,
        )
    with pytest.raises(WorkbookError, match=r"^workbook: reading xl/workbook\.xml took longer than 0 s"):
        sheetmill.sheets(slow)


# Workbooks whose outline is the same at any count of sheets, each sheet with
# a relationship of its own, listed in an order of ids other than the
# relationships': what reading through hash maps must keep.
def many_sheets(count: int, repeated_ids: bool = False) -> bytes:
    rng = random.Random(count)
    order = list(range(1, count + 1))
    rng.shuffle(order)
    listed = [(f"S{i}", f"rId{i}") for i in order]
    if repeated_ids:
        listed += [(f"again{i}", f"rId{i}") for i in order[:3]]
    targets = [(f"rId{i}", "worksheet", f"worksheets/sheet{i % 7 + 1}.xml") for i in range(1, count + 1)]
    # A repeated id: the first relationship of it counts.
    targets.insert(0, (f"rId{order[0]}", "chartsheet", "chartsheets/first.xml"))
    return edited(BASE, (WORKBOOK, workbook_xml(listed)), (WORKBOOK_RELS, rels_xml(targets)))


@pytest.mark.parametrize(("count", "repeated_ids"), [(1, False), (50, True), (3000, False), (3000, True)])
def test_many_sheets_are_matched_to_their_relationships(count: int, repeated_ids: bool) -> None:
    archive = many_sheets(count, repeated_ids)
    read = outline(archive)
    assert read is not None and read == long_way(archive)
    assert len(read.sheets) == count + (3 if repeated_ids else 0)
    assert read.sheets[0].kind == "chartsheet"
    assert all(sheet.part == f"xl/worksheets/sheet{int(sheet.name[1:]) % 7 + 1}.xml" for sheet in read.sheets[1:count])


def test_converted_through_the_outline(tmp_path: Path) -> None:
    path = tmp_path / "book.xlsx"
    path.write_bytes(xlsxwriter_book())
    assert outline(path.read_bytes()) is not None
    assert sheetmill.convert(path) == b"a\n1\n"
    assert sheetmill.convert(path, sheet="Hidden") == b""


def test_a_remembered_outline_serves_only_the_same_stored_bytes(monkeypatch: pytest.MonkeyPatch) -> None:
    archive = BASE.archive()
    first = outline(archive)
    assert first is not None and outline(archive) == first
    # Another workbook part under the same names, and the same bytes under a
    # checksum they do not have: each read for itself.
    renamed = edited(BASE, (WORKBOOK, workbook_xml([("Renamed", "rId1")])))
    quick = outline(renamed)
    assert quick is not None and [sheet.name for sheet in quick.sheets] == ["Renamed"]
    assert quick == long_way(renamed)
    assert outline(with_crc(archive, WORKBOOK, 0)) is None
    # The same bytes under other limits.
    monkeypatch.setattr(_limits, "METADATA_RUN_BYTES", 16)
    assert outline(archive) is None


def quick(path: Path, delimiter: str = ",", dates: str = "serial") -> bytes | bool | None:
    return _native.convert_first_worksheet(
        str(path),
        _limits.METADATA_PART_BYTES,
        _limits.METADATA_RUN_BYTES,
        _limits.METADATA_ELEMENTS,
        _limits.METADATA_DEPTH,
        _limits.SHEETS,
        _limits.METADATA_SECONDS,
        _native.Options(layout="rectangle", delimiter=delimiter, dates=dates),
        BUILTIN_KINDS,
        format_kind,
        _limits.FORMAT_CODE_CHARACTERS,
    )


def the_long_way(path: Path, dates: str | None = None) -> bytes | str:
    """The conversion through a Workbook, which never takes the one-call
    path, by default or with `dates`; or its error's text."""
    try:
        with sheetmill.open(path) as book:
            return book.convert() if dates is None else book.convert(dates=dates)  # type: ignore[arg-type]
    except WorkbookError as error:
        return str(error)


@pytest.mark.parametrize("make", [make for _, make in COVERED], ids=[name for name, _ in COVERED])
def test_one_call_conversion_is_the_long_way(tmp_path: Path, make: Callable[[], bytes]) -> None:
    path = tmp_path / "book.xlsx"
    path.write_bytes(make())
    expected = the_long_way(path)
    assert isinstance(expected, bytes)
    assert sheetmill.convert(path) == sheetmill.convert(str(path)) == expected
    for dates in ("serial", "iso"):
        expected = the_long_way(path, dates)
        assert quick(path, dates=dates) == expected
        assert sheetmill.convert(path, dates=dates) == expected  # type: ignore[arg-type]


def without(package: Package, part: str) -> bytes:
    return Package({name: data for name, data in package.parts.items() if name != part}).archive()


# Workbooks the one-call conversion leaves to the package, which converts
# them or words their error as ever.
LEFT: list[tuple[str, Callable[[], bytes]]] = [
    ("no worksheet", lambda: standard([("Chart", "chartsheet")]).archive()),
    (
        "first worksheet names the styles part",
        lambda: edited(BASE, (WORKBOOK_RELS, rels_xml([("rId1", "worksheet", "styles.xml"), ("rIdStyles", "styles", "styles.xml")]))),
    ),
    (
        "first worksheet names the workbook part",
        lambda: edited(BASE, (WORKBOOK_RELS, rels_xml([("rId1", "worksheet", "WORKBOOK.xml")]))),
    ),
    ("worksheet missing", lambda: without(BASE, "xl/worksheets/sheet1.xml")),
    ("worksheet damaged", lambda: with_crc(BASE.archive(), "xl/worksheets/sheet1.xml", 0)),
    ("worksheet is no worksheet", lambda: edited(BASE, ("xl/worksheets/sheet1.xml", b"<chartsheet/>"))),
    ("metadata the outline refuses", lambda: edited(BASE, (WORKBOOK, BASE.parts[WORKBOOK].replace(b"<sheets>", b"<!-- c --><sheets>")))),
    ("not a ZIP archive", lambda: b"id,name\n1,a\n"),
    ("empty file", lambda: b""),
]


@pytest.mark.parametrize("make", [make for _, make in LEFT], ids=[name for name, _ in LEFT])
def test_one_call_conversion_leaves_the_rest(tmp_path: Path, make: Callable[[], bytes]) -> None:
    path = tmp_path / "book.xlsx"
    path.write_bytes(make())
    expected = the_long_way(path)
    # None before the outline was read (not a regular file, an outline that
    # does not cover the package), False after.
    assert quick(path) in (None, False)
    if isinstance(expected, str):
        with pytest.raises(WorkbookError) as raised:
            sheetmill.convert(path)
        assert str(raised.value) == expected
    else:
        assert sheetmill.convert(path) == expected


# Styles the one-call conversion leaves to the package when dates are read:
# (label, styles part); the rest of the workbook is what dated() holds.
STYLES_LEFT: list[tuple[str, bytes]] = [
    ("a comment", DATED_STYLES.replace(b"<cellXfs", b"<!-- c --><cellXfs")),
    ("an id with a sign", DATED_STYLES.replace(b'numFmtId="15"', b'numFmtId="+15"')),
    ("an id that is not a number", DATED_STYLES.replace(b'numFmtId="15"', b'numFmtId="x"')),
    ("a code past the limit", styles_xml({164: "y" * 5000}, [164])),
    ("not well-formed", DATED_STYLES[:-3]),
]


@pytest.mark.parametrize("styles", [styles for _, styles in STYLES_LEFT], ids=[name for name, _ in STYLES_LEFT])
def test_one_call_conversion_leaves_styles_it_does_not_read(tmp_path: Path, styles: bytes) -> None:
    path = tmp_path / "book.xlsx"
    path.write_bytes(edited(standard([("A", "worksheet")], styles=styles), ("xl/worksheets/sheet1.xml", DATED_SHEET)))
    assert quick(path, dates="iso") is False
    assert isinstance(quick(path, dates="serial"), bytes)
    expected = the_long_way(path, "iso")
    if isinstance(expected, str):
        with pytest.raises(WorkbookError) as raised:
            sheetmill.convert(path, dates="iso")
        assert str(raised.value) == expected
    else:
        assert sheetmill.convert(path, dates="iso") == expected


def test_one_call_conversion_leaves_what_is_no_regular_file(tmp_path: Path) -> None:
    assert quick(tmp_path) is None
    assert quick(tmp_path / "missing.xlsx") is None
    with pytest.raises(IsADirectoryError):
        sheetmill.convert(tmp_path)
    with pytest.raises(FileNotFoundError):
        sheetmill.convert(str(tmp_path / "missing.xlsx"))


@pytest.mark.parametrize("remembered", [True, False])
def test_one_call_conversion_keeps_the_time_limit(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, remembered: bool
) -> None:
    # Either the whole outline is remembered, or only _rels/.rels is and
    # the time runs out on the workbook part: that part is named either way.
    assert outline(BASE.archive()) is not None
    path = tmp_path / "book.xlsx"
    path.write_bytes(BASE.archive() if remembered else edited(BASE, (WORKBOOK, workbook_xml([("Late", "rId1")]))))
    monkeypatch.setattr(_limits, "METADATA_SECONDS", 0.0)
    with pytest.raises(_native.TimeLimitError, match=r"^xl/workbook\.xml$"):
        quick(path)
    with pytest.raises(WorkbookError, match=rf"^{re.escape(str(path))}: reading xl/workbook\.xml took longer than 0 s"):
        sheetmill.convert(str(path))


def test_one_call_conversion_does_not_open_a_fifo(tmp_path: Path) -> None:
    fifo = tmp_path / "book.xlsx"
    os.mkfifo(fifo)
    opened = threading.Event()

    def writer() -> None:
        with open(fifo, "wb"):
            opened.set()

    thread = threading.Thread(target=writer, daemon=True)
    thread.start()
    assert quick(fifo) is None
    # Its writer still waits for a reader: the FIFO was never opened.
    assert not opened.wait(0.2)
    descriptor = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        assert opened.wait(30)
    finally:
        os.close(descriptor)
    thread.join(30)


def test_threads_share_the_remembered_outlines(tmp_path: Path) -> None:
    # More distinct metadata than are remembered, so that threads add and
    # drop outlines while others look them up.
    paths = []
    for index in range(24):
        path = tmp_path / f"{index}.xlsx"
        # The first worksheet is in a part that depends on the index: an
        # outline reused for the wrong workbook converts another part.
        sheets = [("Chart", "chartsheet")] * (index % 3) + [(f"Sheet {index}", "worksheet"), ("Other", "worksheet")]
        path.write_bytes(standard(sheets).archive())
        paths.append(path)
    expected = {path: the_long_way(path) for path in paths}
    assert expected[paths[5]] == b"Sheet 5\n"
    listed = {path: sheetmill.sheets(path) for path in paths}
    wrong: list[Path] = []

    def work(seed: int) -> None:
        order = paths * 4
        random.Random(seed).shuffle(order)
        for path in order:
            if sheetmill.convert(path) != expected[path] or sheetmill.sheets(path) != listed[path]:
                wrong.append(path)

    threads = [threading.Thread(target=work, args=(seed,)) for seed in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert not any(thread.is_alive() for thread in threads)
    assert wrong == []


SAMPLE = Path(__file__).resolve().parent.parent / "samples" / "sample.xlsx"

# Each option the one call takes, on a sheet with quotes, line ends, commas,
# blank rows and fractional numbers.
FORMATS: list[dict[str, object]] = [
    {},
    {"layout": "cells"},
    {"delimiter": ";", "quoting": "all"},
    {"delimiter": "\t", "lineterminator": "\r\n", "bom": True},
    {"numbers": "shortest", "layout": "cells", "quoting": "all"},
]


@pytest.mark.parametrize("options", FORMATS, ids=[repr(options) for options in FORMATS])
def test_one_call_conversion_takes_every_format(options: dict[str, object]) -> None:
    with sheetmill.open(SAMPLE) as book:
        expected = book.convert(**options)  # type: ignore[arg-type]
    assert sheetmill.convert(SAMPLE, **options) == expected  # type: ignore[arg-type]


def test_one_call_conversion_refuses_a_delimiter_the_package_refuses() -> None:
    # The options record is checked where it is made: no conversion is ever
    # given a delimiter the package refuses.
    for delimiter in ('"', "\n", "\r", "ab", "é", ""):
        with pytest.raises(ValueError, match="^delimiter must be one ASCII character"):
            quick(SAMPLE, delimiter)
    assert quick(SAMPLE, ";") is not None


# Distinct uploads of a few KB each whose metadata parses to MiB (one sheet
# element listed over and over), read in a fresh process: what the caches
# keep after them is bounded by their budgets, not by what was read.
CACHE_CHILD = """
import io, sys, zipfile
import sheetmill
MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
def resident():
    return next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmRSS")) << 10
def upload(index, sheets):
    listed = f'<sheet name="U{index}" sheetId="1" r:id="rId1"/>' + '<sheet name="S" sheetId="2" r:id="rId1"/>' * (sheets - 1)
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("_rels/.rels", f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" '
                         f'Type="{REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>')
        archive.writestr("xl/workbook.xml", f'<workbook xmlns="{MAIN}" xmlns:r="{REL}"><sheets>{listed}</sheets></workbook>')
        archive.writestr("xl/_rels/workbook.xml.rels", f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" '
                         f'Type="{REL}/worksheet" Target="worksheets/sheet1.xml"/></Relationships>')
        archive.writestr("xl/worksheets/sheet1.xml", f'<worksheet xmlns="{MAIN}"><sheetData/></worksheet>')
    return out.getvalue()
sheets, count = int(sys.argv[1]), int(sys.argv[2])
uploads = [upload(index, sheets) for index in range(count)]
# The budgets filled first with small workbooks, as a service's would be.
for index in range(200):
    sheetmill.sheets(upload(1000 + index, 2))
before = resident()
for data in uploads:
    assert len(sheetmill.sheets(data)) == sheets
print(resident() - before)
"""


@pytest.mark.parametrize(("sheets", "count"), [(2, 400), (300, 100), (20_000, 24)])
def test_caches_keep_no_more_than_their_budget(sheets: int, count: int) -> None:
    done = subprocess.run(
        [sys.executable, "-c", CACHE_CHILD, str(sheets), str(count)], capture_output=True, text=True, timeout=600
    )
    assert done.returncode == 0, done.stderr
    # 2 MiB of parts and 1 MiB of outlines natively, 1 MiB of workbooks in
    # Python, and what the allocators keep of pages once used.
    assert int(done.stdout) < 10 << 20
