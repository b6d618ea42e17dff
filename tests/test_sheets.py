"""Finding a workbook's sheets, styles and date system from its package
metadata (sheetmill._workbook), on packages built part by part and by
XlsxWriter and openpyxl."""

from __future__ import annotations

import io
import re
import zipfile
from collections.abc import Callable
from pathlib import Path

import openpyxl
import pytest
import xlsxwriter

from packages import STRICT, TRANSITIONAL, Package, one_cell, rels_xml, standard, styles_xml, workbook_xml
from sheetmill import WorkbookError
from sheetmill._workbook import Budget, DateKind, Sheet, Workbook, date_kinds, read_outline, read_workbook, sheet_part

try:
    from sheetmill import _native

    def reader(archive: bytes) -> Callable[[str], bytes | None]:
        return lambda name: _native.member(archive, name)

except ImportError:  # the native module is not built yet
    from packages import zip_member_reader as reader


def metadata(archive: bytes) -> Workbook:
    # The one-call native reading, where it covers a package, reads it alike
    # and refuses whatever the long way refuses.
    quick = read_outline(archive, Budget())
    try:
        read = read_workbook(reader(archive), "book.xlsx")
    except WorkbookError:
        assert quick is None
        raise
    assert quick is None or quick == read
    return read


def names_and_parts(workbook: Workbook) -> list[tuple[str, str]]:
    return [(sheet.name, sheet.part) for sheet in workbook.sheets]


def test_xlsxwriter_sheets_kinds_and_visibility(tmp_path: Path) -> None:
    path = tmp_path / "book.xlsx"
    book = xlsxwriter.Workbook(str(path))
    book.add_worksheet("Data")
    chart = book.add_chart({"type": "line"})
    chart.add_series({"values": "=Data!$A$1:$A$3"})
    book.add_chartsheet("Chart").set_chart(chart)
    book.add_worksheet("Secret").hide()
    book.add_worksheet("Deep").very_hidden()
    book.close()

    found = metadata(path.read_bytes())
    assert found.found and not found.date1904
    assert list(found.sheets) == [
        Sheet("Data", 0, "worksheet", "visible", "xl/worksheets/sheet1.xml"),
        Sheet("Chart", 1, "chartsheet", "visible", "xl/chartsheets/sheet1.xml"),
        Sheet("Secret", 2, "worksheet", "hidden", "xl/worksheets/sheet2.xml"),
        Sheet("Deep", 3, "worksheet", "very hidden", "xl/worksheets/sheet3.xml"),
    ]
    # Checked against openpyxl's reading of the same file.
    control = openpyxl.load_workbook(path)
    assert [sheet.title for sheet in control.worksheets] == ["Data", "Secret", "Deep"]
    assert [sheet.title for sheet in control.chartsheets] == ["Chart"]
    assert [control[s.name].sheet_state for s in found.sheets] == ["visible", "visible", "hidden", "veryHidden"]


def test_openpyxl_reordered_and_renamed(tmp_path: Path) -> None:
    path = tmp_path / "book.xlsx"
    book = openpyxl.Workbook()
    first = book.active
    assert first is not None
    first.title = "First"
    book.create_sheet("Second")
    book.create_sheet("Third")
    book.move_sheet("Third", offset=-2)
    book["Second"].title = "Renamed"
    book.save(path)

    found = metadata(path.read_bytes())
    assert [sheet.name for sheet in found.sheets] == ["Third", "First", "Renamed"]
    control = openpyxl.load_workbook(path)
    assert [sheet.title for sheet in control.worksheets] == ["Third", "First", "Renamed"]
    with zipfile.ZipFile(path) as archive:
        # Each part holds the sheet listed there (its A1 is empty; its title is not in
        # the part, so compare with openpyxl's own mapping by order).
        for sheet in found.sheets:
            assert sheet.part in archive.namelist()


def _reordered() -> Package:
    package = standard([("A", "worksheet"), ("B", "worksheet")])
    # Tab order B, A: the workbook lists rId2 first.
    package.parts["xl/workbook.xml"] = workbook_xml([("B", "rId2"), ("A", "rId1")])
    return package


def _absolute_targets() -> Package:
    package = standard([("A", "worksheet"), ("B", "worksheet")])
    package.parts["xl/_rels/workbook.xml.rels"] = rels_xml(
        [("rId1", "worksheet", "/xl/worksheets/sheet1.xml"), ("rId2", "worksheet", "/xl/worksheets/sheet2.xml")]
    )
    package.parts["_rels/.rels"] = rels_xml([("rId1", "officeDocument", "/xl/workbook.xml")])
    return package


def _outside_xl() -> Package:
    # The workbook part in another folder, its relationships beside it, and
    # a sheet reached by "..".
    return Package(
        {
            "_rels/.rels": rels_xml([("rId1", "officeDocument", "book/main.xml")]),
            "book/main.xml": workbook_xml([("Only", "rId7")]),
            "book/_rels/main.xml.rels": rels_xml([("rId7", "worksheet", "../tables/./one.xml")]),
            "tables/one.xml": one_cell("Only"),
        }
    )


def _strict() -> Package:
    return standard([("S1", "worksheet"), ("C", "chartsheet"), ("S2", "worksheet")], namespaces=STRICT)


def _case_and_backslash() -> Package:
    package = standard([("A", "worksheet"), ("B", "worksheet")])
    package.parts["xl/_rels/workbook.xml.rels"] = rels_xml(
        [("rId1", "worksheet", "Worksheets/SHEET1.xml"), ("rId2", "worksheet", "worksheets\\sheet2.xml")]
    )
    return package


def _other_namespace_prefix() -> Package:
    package = standard([("A", "worksheet")])
    package.parts["xl/workbook.xml"] = (
        f'<x:workbook xmlns:x="{TRANSITIONAL["main"]}" xmlns:rel="{TRANSITIONAL["r"]}">'
        '<x:sheets><x:sheet name="A" sheetId="1" rel:id="rId1"/></x:sheets></x:workbook>'
    ).encode()
    return package


def _external_relationship_first() -> Package:
    package = standard([("A", "worksheet")])
    package.parts["xl/_rels/workbook.xml.rels"] = (
        f'<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        f'<Relationship Id="rIdX" Type="{TRANSITIONAL["types"]}hyperlink" Target="http://x/" TargetMode="External"/>'
        f'<Relationship Id="rId1" Type="{TRANSITIONAL["types"]}worksheet" Target="worksheets/sheet1.xml"/>'
        "</Relationships>"
    ).encode()
    return package


# (package, sheets as (name, part) in tab order)
LAYOUTS = [
    pytest.param(_reordered, [("B", "xl/worksheets/sheet2.xml"), ("A", "xl/worksheets/sheet1.xml")], id="reordered"),
    pytest.param(
        _absolute_targets, [("A", "xl/worksheets/sheet1.xml"), ("B", "xl/worksheets/sheet2.xml")], id="absolute"
    ),
    pytest.param(_outside_xl, [("Only", "tables/one.xml")], id="outside-xl"),
    pytest.param(
        _strict,
        [("S1", "xl/worksheets/sheet1.xml"), ("C", "xl/chartsheets/sheet2.xml"), ("S2", "xl/worksheets/sheet3.xml")],
        id="strict",
    ),
    pytest.param(
        _case_and_backslash,
        [("A", "xl/Worksheets/SHEET1.xml"), ("B", "xl/worksheets/sheet2.xml")],
        id="case-and-backslash",
    ),
    pytest.param(_other_namespace_prefix, [("A", "xl/worksheets/sheet1.xml")], id="prefixed"),
    pytest.param(_external_relationship_first, [("A", "xl/worksheets/sheet1.xml")], id="external-link"),
]


@pytest.mark.parametrize(("build", "expected"), LAYOUTS)
def test_layouts(build: Callable[[], Package], expected: list[tuple[str, str]]) -> None:
    archive = build().archive()
    found = metadata(archive)
    assert found.found
    assert names_and_parts(found) == expected
    assert [sheet.position for sheet in found.sheets] == list(range(len(expected)))
    # Every part named is a member as the core looks members up.
    member = reader(archive)
    for _, part in expected:
        assert member(part) is not None


def test_strict_relationship_types_give_kinds() -> None:
    found = metadata(_strict().archive())
    assert [sheet.kind for sheet in found.sheets] == ["worksheet", "chartsheet", "worksheet"]


def _without(name: str) -> Callable[[], Package]:
    def build() -> Package:
        package = standard([("A", "worksheet"), ("B", "worksheet")])
        del package.parts[name]
        return package

    return build


def _no_office_document() -> Package:
    package = standard([("A", "worksheet"), ("B", "worksheet")])
    package.parts["_rels/.rels"] = rels_xml([("rId1", "core-properties", "docProps/core.xml")])
    return package


def _broken(name: str, data: bytes) -> Callable[[], Package]:
    def build() -> Package:
        package = standard([("A", "worksheet"), ("B", "worksheet")])
        package.parts[name] = data
        return package

    return build


# A package whose _rels/.rels is missing, broken or names no workbook part:
# the workbook part is taken where Excel puts it, and its sheets are read.
@pytest.mark.parametrize(
    "build",
    [
        pytest.param(_without("_rels/.rels"), id="no-root-rels"),
        pytest.param(_no_office_document, id="no-office-document"),
        pytest.param(_broken("_rels/.rels", b"\x00\x01garbage"), id="binary-root-rels"),
        pytest.param(_broken("_rels/.rels", b"<Relationships><Relationship"), id="truncated-root-rels"),
        pytest.param(_broken("_rels/.rels", b""), id="empty-root-rels"),
    ],
)
def test_workbook_part_where_excel_puts_it(build: Callable[[], Package]) -> None:
    found = metadata(build().archive())
    assert found.found and found.workbook_part == "xl/workbook.xml"
    assert names_and_parts(found) == [("A", "xl/worksheets/sheet1.xml"), ("B", "xl/worksheets/sheet2.xml")]


# Packages without usable workbook metadata: read as _sheetmill reads them.
@pytest.mark.parametrize(
    "build",
    [
        pytest.param(_without("xl/workbook.xml"), id="no-workbook"),
        pytest.param(_without("xl/_rels/workbook.xml.rels"), id="no-workbook-rels"),
    ],
)
def test_fallback_to_sheet1(build: Callable[[], Package]) -> None:
    found = metadata(build().archive())
    assert not found.found
    assert names_and_parts(found) == [("sheet1", "xl/worksheets/sheet1.xml")]
    assert found.strings == "xl/sharedStrings.xml"


def _replace(name: str, data: bytes) -> Callable[[], Package]:
    def build() -> Package:
        package = standard([("A", "worksheet")])
        package.parts[name] = data
        return package

    return build


LAUGHS = (
    b'<?xml version="1.0"?>\n<!DOCTYPE workbook [<!ENTITY a "aaaaaaaaaa">'
    b'<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]>'
    b'<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheets>'
    b'<sheet name="&c;" sheetId="1" r:id="rId1" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"/>'
    b"</sheets></workbook>"
)

# (package, the message that must name the part and the cause)
BROKEN = [
    pytest.param(_replace("xl/workbook.xml", b"<workbook><sheets>"), "book.xlsx: xl/workbook.xml is not well-formed XML", id="truncated-workbook"),
    pytest.param(
        _replace("xl/_rels/workbook.xml.rels", b"<Relationships><Relationship></Relationships>"),
        "book.xlsx: xl/_rels/workbook.xml.rels is not well-formed XML",
        id="mismatched-tag",
    ),
    pytest.param(_replace("xl/workbook.xml", LAUGHS), "book.xlsx: xl/workbook.xml declares a DOCTYPE", id="entity-expansion"),
    pytest.param(
        _replace("xl/workbook.xml", b'<?xml version="1.0" encoding="UTF-9"?>\n<workbook/>'),
        "book.xlsx: xl/workbook.xml declares the encoding 'UTF-9', which cannot be read",
        id="unknown-encoding",
    ),
    pytest.param(
        _replace("xl/workbook.xml", workbook_xml([("A", "rId1", "gone")])),
        "book.xlsx: sheet 'A' in xl/workbook.xml has an unknown state 'gone'",
        id="unknown-state",
    ),
    pytest.param(
        _replace(
            "xl/workbook.xml",
            f'<workbook xmlns="{TRANSITIONAL["main"]}"><sheets><sheet sheetId="1"/></sheets></workbook>'.encode(),
        ),
        "book.xlsx: xl/workbook.xml lists a sheet without a name",
        id="nameless-sheet",
    ),
]


@pytest.mark.parametrize(("build", "message"), BROKEN)
def test_broken_metadata_is_an_error_naming_the_part(build: Callable[[], Package], message: str) -> None:
    with pytest.raises(WorkbookError) as caught:
        metadata(build().archive())
    assert str(caught.value).startswith(message)


@pytest.mark.parametrize(
    ("attribute", "expected"),
    [(' date1904="1"', True), (' date1904="true"', True), (' date1904="0"', False), (' date1904="false"', False), ("", False)],
)
def test_date_system(attribute: str, expected: bool) -> None:
    package = standard([("A", "worksheet")])
    package.parts["xl/workbook.xml"] = workbook_xml([("A", "rId1")]).replace(
        b"<workbookPr/>", f"<workbookPr{attribute}/>".encode()
    )
    assert metadata(package.archive()).date1904 is expected


def test_parts_of_strings_and_styles() -> None:
    package = standard([("A", "worksheet")], styles=styles_xml({}, [0]), strings=["x"])
    found = metadata(package.archive())
    assert (found.strings, found.styles) == ("xl/sharedStrings.xml", "xl/styles.xml")
    bare = metadata(standard([("A", "worksheet")]).archive())
    assert (bare.strings, bare.styles) == (None, None)


def test_date_kinds_per_cell_style() -> None:
    styles = styles_xml(
        # A custom code for a built-in id replaces it; 164 up are custom.
        {14: "0.00", 164: "yyyy-mm-dd hh:mm", 165: '"dd"0', 166: "[h]:mm"},
        [0, 14, 22, 164, 165, 166, 46, 20, 57, 300],
    )
    kinds = date_kinds(styles, "xl/styles.xml", "book.xlsx")
    assert kinds is not None
    assert list(kinds) == [
        DateKind.NONE,  # General
        DateKind.NONE,  # 14 redefined as a number
        DateKind.DATETIME,
        DateKind.DATETIME,
        DateKind.NONE,
        DateKind.NONE,
        DateKind.NONE,  # 46, elapsed
        DateKind.TIME,
        DateKind.DATE,  # a locale date id
        DateKind.NONE,  # an id with no code
    ]


def test_no_date_style_reads_no_styles() -> None:
    assert date_kinds(styles_xml({164: "0.0"}, [0, 2, 164]), "xl/styles.xml", "book.xlsx") is None


@pytest.mark.parametrize(
    ("styles", "message"),
    [
        (b"<styleSheet><cellXfs><xf numFmtId='x'/></cellXfs></styleSheet>", "not a number: 'x'"),
        (b"<styleSheet><cellXfs><xf numFmtId='-1'/></cellXfs></styleSheet>", "negative number format id"),
        (b"<styleSheet><cellXfs>", "not well-formed XML"),
    ],
)
def test_broken_styles(styles: bytes, message: str) -> None:
    with pytest.raises(ValueError, match=rf"^book\.xlsx: xl/styles\.xml .*{message}"):
        date_kinds(styles, "xl/styles.xml", "book.xlsx")


def test_xlsxwriter_date_styles_against_openpyxl(tmp_path: Path) -> None:
    path = tmp_path / "book.xlsx"
    book = xlsxwriter.Workbook(str(path))
    sheet = book.add_worksheet()
    codes = ["yyyy-mm-dd", "hh:mm:ss", "d/m/yyyy h:mm", "0.00", "[h]:mm", '"dd" 0', "[Red]dd/mm", "mm:ss.000"]
    for column, code in enumerate(codes):
        sheet.write_number(0, column, 45292.5, book.add_format({"num_format": code}))
    book.close()
    with zipfile.ZipFile(path) as archive:
        styles = archive.read("xl/styles.xml")
        worksheet = archive.read("xl/worksheets/sheet1.xml").decode()
    kinds = date_kinds(styles, "xl/styles.xml", "book.xlsx")
    assert kinds is not None
    style_of = [int(index) for index in re.findall(r'<c r="[A-Z]+1" s="(\d+)"', worksheet)]
    control = openpyxl.load_workbook(io.BytesIO(path.read_bytes()))
    cells = next(control.worksheets[0].iter_rows())
    for cell, code, style in zip(cells, codes, style_of, strict=True):
        shown = kinds[style]
        # openpyxl takes elapsed time for a date; everything else agrees.
        if code == "[h]:mm":
            assert cell.is_date and shown == DateKind.NONE
        else:
            assert cell.is_date == (shown != DateKind.NONE), code




def _workbook_with_extension(pr: str, extension: str, namespaces: dict[str, str] = TRANSITIONAL) -> Package:
    package = standard([("A", "worksheet")], namespaces=namespaces)
    package.parts["xl/workbook.xml"] = (
        f'<workbook xmlns="{namespaces["main"]}" xmlns:r="{namespaces["r"]}" '
        'xmlns:x15="http://schemas.microsoft.com/office/spreadsheetml/2010/11/main">'
        f'{pr}<sheets><sheet name="A" sheetId="1" r:id="rId1"/></sheets>'
        f'<extLst><ext uri="{{140A7094-0E35-4892-8432-C4D2E57EDEB5}}">{extension}</ext></extLst></workbook>'
    ).encode()
    return package


@pytest.mark.parametrize(
    ("pr", "extension", "namespaces", "expected"),
    [
        # Excel 2013 and later write x15:workbookPr after the main one: it
        # says nothing of the date system and must not reset it.
        ('<workbookPr date1904="1"/>', '<x15:workbookPr chartTrackingRefBase="1"/>', TRANSITIONAL, True),
        ('<workbookPr date1904="1"/>', '<x15:workbookPr chartTrackingRefBase="1"/>', STRICT, True),
        # An extension's element of the same name does not set it either.
        ("<workbookPr/>", '<x15:workbookPr date1904="1"/>', TRANSITIONAL, False),
        ("", '<x15:workbookPr date1904="1"/>', STRICT, False),
    ],
)
def test_date_system_from_the_main_namespace_only(
    pr: str, extension: str, namespaces: dict[str, str], expected: bool
) -> None:
    assert metadata(_workbook_with_extension(pr, extension, namespaces).archive()).date1904 is expected


def test_macro_and_dialog_sheets_are_listed_with_their_kinds() -> None:
    package = standard(
        [("Data", "worksheet"), ("Macro1", "xlMacrosheet"), ("Intl", "xlIntlMacrosheet"), ("Dialog1", "dialogsheet")]
    )
    found = metadata(package.archive())
    assert [(sheet.name, sheet.kind) for sheet in found.sheets] == [
        ("Data", "worksheet"),
        ("Macro1", "macrosheet"),
        ("Intl", "macrosheet"),
        ("Dialog1", "dialogsheet"),
    ]
    for sheet in found.sheets:
        assert sheet_part(found, sheet, "book.xlsx") == sheet.part


def _with_sheet_entries(entries: str, rels: list[tuple[str, str, str]]) -> Package:
    package = standard([("Good", "worksheet")])
    package.parts["xl/workbook.xml"] = (
        f'<workbook xmlns="{TRANSITIONAL["main"]}" xmlns:r="{TRANSITIONAL["r"]}"><sheets>'
        f'<sheet name="Good" sheetId="1" r:id="rId1"/>{entries}</sheets></workbook>'
    ).encode()
    package.parts["xl/_rels/workbook.xml.rels"] = rels_xml(
        [("rId1", "worksheet", "worksheets/sheet1.xml"), *rels]
    )
    return package


# A sheet without a usable relationship is listed (kind "unknown", no part)
# and is an error only when chosen; the other sheets read as ever.
@pytest.mark.parametrize(
    ("entry", "rels", "reason"),
    [
        ('<sheet name="Odd" sheetId="2" r:id="rId3"/>', [], "sheet 'Odd' has no sheet relationship 'rId3' in xl/_rels/workbook.xml.rels"),
        ('<sheet name="Odd" sheetId="2" r:id=""/>', [], "sheet 'Odd' has no relationship id in xl/workbook.xml"),
        ('<sheet name="Odd" sheetId="2"/>', [], "sheet 'Odd' has no relationship id in xl/workbook.xml"),
        # a relationship whose target is empty is no relationship
        ('<sheet name="Odd" sheetId="2" r:id="rId2"/>', [("rId2", "worksheet", "")],
         "sheet 'Odd' has no sheet relationship 'rId2' in xl/_rels/workbook.xml.rels"),
        ('<sheet name="Odd" sheetId="2" r:id="rId2"/>', [("rId2", "theme", "theme/theme1.xml")],
         "sheet 'Odd' has a relationship of type 'theme' in xl/_rels/workbook.xml.rels, which is no sheet's"),
    ],
)
def test_a_sheet_without_a_usable_relationship_fails_only_when_chosen(
    entry: str, rels: list[tuple[str, str, str]], reason: str
) -> None:
    found = metadata(_with_sheet_entries(entry, rels).archive())
    good, odd = found.sheets
    assert good == Sheet("Good", 0, "worksheet", "visible", "xl/worksheets/sheet1.xml")
    assert (odd.name, odd.position, odd.kind, odd.part) == ("Odd", 1, "unknown", "")
    assert sheet_part(found, good, "book.xlsx") == good.part
    with pytest.raises(WorkbookError) as caught:
        sheet_part(found, odd, "book.xlsx")
    assert str(caught.value) == f"book.xlsx: {reason}"


@pytest.mark.parametrize(
    ("target", "role"),
    [
        ("sharedStrings.xml", "the shared strings"),
        ("styles.xml", "the styles"),
        ("workbook.xml", "the workbook part"),
        # as parts are compared: without regard to ASCII case
        ("SharedStrings.XML", "the shared strings"),
    ],
)
def test_a_sheet_naming_a_part_that_holds_no_cells(target: str, role: str) -> None:
    package = standard([("Good", "worksheet")], styles=styles_xml({}, [0]), strings=["x"])
    package.parts["xl/workbook.xml"] = workbook_xml([("Good", "rId1"), ("Odd", "rId9")])
    package.parts["xl/_rels/workbook.xml.rels"] = rels_xml(
        [
            ("rId1", "worksheet", "worksheets/sheet1.xml"),
            ("rId9", "worksheet", target),
            ("rIdStyles", "styles", "styles.xml"),
            ("rIdStrings", "sharedStrings", "sharedStrings.xml"),
        ]
    )
    found = metadata(package.archive())
    odd = found.sheets[1]
    with pytest.raises(WorkbookError, match=rf"^book\.xlsx: sheet 'Odd' names xl/{target}, {role}, not a worksheet$"):
        sheet_part(found, odd, "book.xlsx")


def test_a_chartsheet_holds_no_cells() -> None:
    found = metadata(_strict().archive())
    with pytest.raises(WorkbookError, match=r"^book\.xlsx: sheet 'C' is a chartsheet, which holds no cells$"):
        sheet_part(found, found.sheets[1], "book.xlsx")


def test_a_binary_workbook_part_is_named_xlsb() -> None:
    # The layout of an .xlsb: the package's relationships lead to a binary
    # workbook part, which is never parsed as XML.
    package = Package(
        {
            "_rels/.rels": rels_xml([("rId1", "officeDocument", "xl/workbook.bin")]),
            "xl/workbook.bin": b"\x83\x01\x00\x80\x01",
            "xl/_rels/workbook.bin.rels": rels_xml([("rId1", "worksheet", "worksheets/sheet1.bin")]),
            "xl/worksheets/sheet1.bin": b"\x00\x00",
        }
    )
    with pytest.raises(WorkbookError, match=r"^book\.xlsx: an Excel binary workbook \(\.xlsb\), which is not read"):
        metadata(package.archive())
