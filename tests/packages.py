"""Workbook packages written part by part, for the metadata tests: the
relationships, workbook, styles and worksheets each given as text."""

from __future__ import annotations

import io
import zipfile
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field

from workbooks import sheet_xml, sst_xml

PACKAGE_RELS_NS = "http://schemas.openxmlformats.org/package/2006/relationships"
TRANSITIONAL = {
    "main": "http://schemas.openxmlformats.org/spreadsheetml/2006/main",
    "r": "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
    "types": "http://schemas.openxmlformats.org/officeDocument/2006/relationships/",
}
STRICT = {
    "main": "http://purl.oclc.org/ooxml/spreadsheetml/main",
    "r": "http://purl.oclc.org/ooxml/officeDocument/relationships",
    "types": "http://purl.oclc.org/ooxml/officeDocument/relationships/",
}


def rels_xml(relationships: Sequence[tuple[str, str, str]], namespaces: dict[str, str] = TRANSITIONAL) -> bytes:
    """A relationships part of (id, type's last word, target)."""
    body = "".join(
        f'<Relationship Id="{rid}" Type="{namespaces["types"]}{kind}" Target="{target}"/>'
        for rid, kind, target in relationships
    )
    return f'<?xml version="1.0" encoding="UTF-8"?>\n<Relationships xmlns="{PACKAGE_RELS_NS}">{body}</Relationships>'.encode()


def workbook_xml(
    sheets: Sequence[tuple[str, str] | tuple[str, str, str]],
    namespaces: dict[str, str] = TRANSITIONAL,
    date1904: bool = False,
) -> bytes:
    """A workbook part listing (name, relationship id[, state]) in tab order."""
    entries = "".join(
        f'<sheet name="{entry[0]}" sheetId="{i + 1}" r:id="{entry[1]}"'
        + (f' state="{entry[2]}"' if len(entry) > 2 else "")
        + "/>"
        for i, entry in enumerate(sheets)
    )
    pr = '<workbookPr date1904="1"/>' if date1904 else "<workbookPr/>"
    return (
        f'<?xml version="1.0" encoding="UTF-8"?>\n<workbook xmlns="{namespaces["main"]}" '
        f'xmlns:r="{namespaces["r"]}">{pr}<sheets>{entries}</sheets></workbook>'
    ).encode()


def styles_xml(custom: dict[int, str], cell_formats: Sequence[int]) -> bytes:
    """A styles part: custom number formats by id, and one cell style per
    number format id, in order (style index = position). A cellStyleXfs list
    that must not be read as cell styles comes first."""
    codes = "".join(
        f'<numFmt numFmtId="{fmt_id}" formatCode="{code.replace("&", "&amp;").replace(chr(34), "&quot;")}"/>'
        for fmt_id, code in custom.items()
    )
    xfs = "".join(f'<xf numFmtId="{fmt_id}" fontId="0" applyNumberFormat="1"/>' for fmt_id in cell_formats)
    return (
        f'<?xml version="1.0" encoding="UTF-8"?>\n<styleSheet xmlns="{TRANSITIONAL["main"]}">'
        f'<numFmts count="{len(custom)}">{codes}</numFmts>'
        '<cellStyleXfs count="1"><xf numFmtId="14"/></cellStyleXfs>'
        f'<cellXfs count="{len(cell_formats)}">{xfs}</cellXfs></styleSheet>'
    ).encode()


def one_cell(text: str) -> bytes:
    """A worksheet whose only cell is the inline string `text`."""
    return sheet_xml(f'<row r="1"><c r="A1" t="inlineStr"><is><t>{text}</t></is></c></row>')


@dataclass
class Package:
    """Parts by name; `archive()` zips them in insertion order."""

    parts: dict[str, bytes] = field(default_factory=dict)

    def archive(self) -> bytes:
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
            for name, data in self.parts.items():
                archive.writestr(name, data)
        return buffer.getvalue()


def standard(
    sheets: Sequence[tuple[str, str]],
    namespaces: dict[str, str] = TRANSITIONAL,
    date1904: bool = False,
    styles: bytes | None = None,
    strings: Sequence[str] | None = None,
) -> Package:
    """A package whose workbook is xl/workbook.xml, listing (name, kind)
    sheets in tab order; sheet i (1-based) is the part worksheets/sheetI.xml
    (chartsheets/sheetI.xml for a chartsheet) and holds the text "name"."""
    rels = [("rId1", "officeDocument", "xl/workbook.xml")]
    package = Package({"_rels/.rels": rels_xml(rels, namespaces)})
    entries: list[tuple[str, str]] = []
    targets: list[tuple[str, str, str]] = []
    members: dict[str, bytes] = {}
    for i, (name, kind) in enumerate(sheets, start=1):
        folder = "chartsheets" if kind == "chartsheet" else "worksheets"
        entries.append((name, f"rId{i}"))
        targets.append((f"rId{i}", kind, f"{folder}/sheet{i}.xml"))
        members[f"xl/{folder}/sheet{i}.xml"] = one_cell(name)
    if styles is not None:
        targets.append(("rIdStyles", "styles", "styles.xml"))
        members["xl/styles.xml"] = styles
    if strings is not None:
        targets.append(("rIdStrings", "sharedStrings", "sharedStrings.xml"))
        members["xl/sharedStrings.xml"] = sst_xml([f"<t>{text}</t>" for text in strings])
    package.parts["xl/workbook.xml"] = workbook_xml(entries, namespaces, date1904)
    package.parts["xl/_rels/workbook.xml.rels"] = rels_xml(targets, namespaces)
    package.parts.update(members)
    return package


def zip_member_reader(archive: bytes) -> Callable[[str], bytes | None]:
    """Members looked up as the native core does: the exact name first, then
    ASCII case-insensitively with a backslash read as a slash."""
    with zipfile.ZipFile(io.BytesIO(archive)) as opened:
        contents = {info.filename: opened.read(info) for info in opened.infolist()}

    def fold(name: str) -> str:
        return name.replace("\\", "/").translate(str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz"))

    def member(name: str) -> bytes | None:
        if name in contents:
            return contents[name]
        for stored, data in contents.items():
            if fold(stored) == fold(name):
                return data
        return None

    return member
