"""Writes the seed corpora in fuzz/corpus/<target>/ from small workbooks.

    .venv/bin/python fuzz/make_corpus.py [--no-libreoffice]

The workbooks come from XlsxWriter, openpyxl, LibreOffice (soffice --headless
--convert-to xlsx; apt-get install libreoffice-calc-nogui) and tests/workbooks.py
(namespace-prefixed and stored members). The XML targets get the members
themselves. The corpora are kept in the repository; run this again only to
renew them (LibreOffice stamps its files, so its seeds differ run to run).
"""

from __future__ import annotations

import argparse
import csv
import datetime
import io
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus"
sys.path.insert(0, str(ROOT / "tests"))

from workbooks import sheet_xml, sst_xml, workbook_bytes  # noqa: E402

ROWS = [
    ["id", "name", "city", "amount", "paid", "note"],
    [1, "Ada Lovelace", "London", 1250.5, True, "first order"],
    [2, "Grace Hopper", "Arlington, VA", -99, False, 'said "ship it"'],
    [3, "Jürgen Weiß", "Zürich", 0.125, True, "fish & chips <b>"],
    [4, "山田 太郎", "東京", 1e20, False, "two\nlines"],
]


def xlsxwriter_books() -> dict[str, bytes]:
    import xlsxwriter

    books = {}
    for label, options in {"xlsxwriter": {}, "xlsxwriter_inline": {"constant_memory": True}}.items():
        # constant_memory (inline strings) needs a file, not a buffer.
        handle, path = tempfile.mkstemp(suffix=".xlsx")
        os.close(handle)
        book = xlsxwriter.Workbook(path, options)
        sheet = book.add_worksheet()
        bold = book.add_format({"bold": True})
        for r, row in enumerate(ROWS):
            for c, value in enumerate(row):
                sheet.write(r, c, value)
        sheet.write_formula(5, 3, "=SUM(D2:D5)", None, 1151.625)
        sheet.write_formula(5, 5, '="a"&"b"', None, "ab")
        sheet.write_datetime(6, 0, datetime.datetime(2024, 2, 29, 12, 30), book.add_format({"num_format": "yyyy-mm-dd"}))
        sheet.write_rich_string(6, 1, "plain ", bold, "bold", " tail")
        sheet.write(6, 2, "_x0041_ and\ttab")
        sheet.write(6, 30, "AE7")
        sheet.write_formula(7, 0, "=1/0", None, "#DIV/0!")
        book.close()
        books[label] = pathlib.Path(path).read_bytes()
        os.unlink(path)
    return books


def openpyxl_book() -> bytes:
    import openpyxl

    book = openpyxl.Workbook()
    sheet = book.active
    for row in ROWS:
        sheet.append(row)
    sheet["A7"] = "=SUM(A2:A5)"
    sheet["B7"] = datetime.date(2024, 1, 2)
    sheet["XFD8"] = "last column"
    buffer = io.BytesIO()
    book.save(buffer)
    return buffer.getvalue()


def libreoffice_books(tmp: pathlib.Path, sources: dict[str, bytes]) -> dict[str, bytes]:
    soffice = shutil.which("soffice")
    if soffice is None:
        print("no soffice: skipping LibreOffice seeds (apt-get install libreoffice-calc-nogui)", file=sys.stderr)
        return {}
    with open(tmp / "libreoffice.csv", "w", newline="", encoding="utf-8") as f:
        csv.writer(f).writerows(ROWS)
    (tmp / "libreoffice_resaved.xlsx").write_bytes(sources["openpyxl"])
    outdir = tmp / "out"
    subprocess.run(
        [soffice, f"-env:UserInstallation=file://{tmp}/profile", "--headless", "--convert-to", "xlsx",
         "--outdir", str(outdir), str(tmp / "libreoffice.csv"), str(tmp / "libreoffice_resaved.xlsx")],
        check=True, capture_output=True, timeout=300,
    )
    return {path.stem: path.read_bytes() for path in sorted(outdir.glob("*.xlsx"))}


def handmade_books() -> dict[str, bytes]:
    rows = (
        '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1"><v>2.5</v></c></row>'
        '<row r="2"><c r="A2" t="b"><v>1</v></c><c r="D2" t="inlineStr"><is><t>in &amp; line</t></is></c></row>'
        '<row r="3"/>'
    )
    items = ["<t>hello</t>", "<r><t>rich</t></r><r><rPr><b/></rPr><t> text</t></r><rPh sb=\"0\" eb=\"1\"><t>x</t></rPh>"]
    prefixed_rows = rows.replace("<", "<x:").replace("<x:/", "</x:")
    prefixed_items = [i.replace("<", "<x:").replace("<x:/", "</x:") for i in items]
    return {
        "handmade": workbook_bytes(sheet_xml(rows), sst_xml(items)),
        "handmade_prefixed": workbook_bytes(sheet_xml(prefixed_rows, "x"), sst_xml(prefixed_items, "x")),
        "handmade_stored": workbook_bytes(sheet_xml(rows), sst_xml(items), zipfile.ZIP_STORED),
    }


def real_world_books() -> dict[str, bytes]:
    """What real workbooks hold: part names in other spellings, CR LF and CDATA
    in text, styled cells, and a ZIP64 member."""
    rows = (
        '<row r="1"><c r="A1" t="s" s="1"><v>0</v></c><c r="B1" s="1"><v>46027.5</v></c>'
        '<c r="C1" t="str"><v>a\r\nb<![CDATA[<&>]]></v></c></row>'
        '<row r="2"><c r="A2" t="inlineStr"><is><t><![CDATA[x, ]]>\ry</t></is></c><c r="B2" s="2"><v>0.75</v></c>'
        '<c r="C2" t="s"><v><![CDATA[1]]></v></c></row>'
    )
    items = ["<t>Hello\r\nFoo</t>", "<r><t>a\r</t></r><r><t>\nb<![CDATA[ & <c>]]></t></r>"]
    books = {}
    for label, sheet_name, strings_name, zip64 in (
        ("real_names", "xl\\worksheets\\Sheet1.xml", "xl/SharedStrings.xml", False),
        ("real_zip64", "xl/worksheets/sheet1.xml", "xl/sharedStrings.xml", True),
    ):
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
            archive.writestr(strings_name, sst_xml(items))
            with archive.open(sheet_name, "w", force_zip64=zip64) as part:
                part.write(sheet_xml(rows))
        books[label] = buffer.getvalue()
    return books


KNOWN_DEPARTURES = [
    # text variant (odd first byte): an escape spelled with a reference stays
    ("csv_field", "known-escape-from-reference", b"\x01&#95;x0041_"),
    # field variant: a reference of 2^32 + 65 wraps to "A" instead of U+FFFD
    ("csv_field", "known-wide-numeric-reference", b"\x00&#4294967361;"),
    # a '<' inside a comment before the root is taken for the root
    ("shared_strings", "known-prefix-from-comment",
     b'<!-- <a:b> --><x:sst xmlns:x="u"><x:si><x:t>v</x:t></x:si></x:sst>'),
]


def member(book: bytes, name: str) -> bytes | None:
    with zipfile.ZipFile(io.BytesIO(book)) as archive:
        return archive.read(name) if name in archive.namelist() else None


def text_runs(xml: bytes) -> list[bytes]:
    """Character data of <t> and <v> elements (any prefix), as the scanners see it."""
    return re.findall(rb"<(?:\w+:)?[tv](?: [^>]*)?>([^<]+)</", xml)


def write(target: str, name: str, data: bytes) -> None:
    directory = CORPUS / target
    directory.mkdir(parents=True, exist_ok=True)
    (directory / name).write_bytes(data)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--no-libreoffice", action="store_true")
    options = parser.parse_args()

    books = {"sample": (ROOT / "samples" / "sample.xlsx").read_bytes()}
    books.update(xlsxwriter_books())
    books["openpyxl"] = openpyxl_book()
    books.update(handmade_books())
    books.update(real_world_books())
    if not options.no_libreoffice:
        with tempfile.TemporaryDirectory() as tmp:
            books.update(libreoffice_books(pathlib.Path(tmp), books))

    for target in ("convert_archive", "zip_inflate", "shared_strings", "chunk_scanner", "csv_field", "parallel"):
        shutil.rmtree(CORPUS / target, ignore_errors=True)

    runs: set[bytes] = set()
    for label, book in books.items():
        write("convert_archive", f"{label}.xlsx", book)
        sheet = member(book, "xl/worksheets/sheet1.xml") or member(book, "xl\\worksheets\\Sheet1.xml")
        strings = member(book, "xl/sharedStrings.xml") or member(book, "xl/SharedStrings.xml")
        if strings is not None:
            write("shared_strings", f"{label}.xml", strings)
            runs.update(text_runs(strings))
        if sheet is not None:
            # chunk_scanner: 6 table items, the element prefix from the root.
            write("chunk_scanner", f"{label}.xml", b"\x06" + sheet)
            # parallel: an even first byte takes the rest as worksheet XML.
            write("parallel", f"{label}.xml", b"\x00" + sheet)
            # convert_archive's XML form: stored archive of these members.
            write("convert_archive", f"{label}.xmlform", b"XML!" + sheet + b"\0" + (strings or b""))
            runs.update(text_runs(sheet))

    # zip_inflate: the archive layouts of the writers, without repeating the
    # larger ones that convert_archive replays anyway.
    for label in ("handmade", "handmade_prefixed", "handmade_stored", "xlsxwriter", "openpyxl", "real_names",
                  "real_zip64"):
        write("zip_inflate", f"{label}.xlsx", books[label])
    for label, compression in (("stored", zipfile.ZIP_STORED), ("deflated", zipfile.ZIP_DEFLATED)):
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", compression) as archive:
            archive.writestr("xl/worksheets/sheet1.xml", b"<row/>" * 10)
            archive.comment = b"comment PK\x05\x06 inside"
        write("zip_inflate", f"{label}_with_comment.zip", buffer.getvalue())

    # csv_field: every run as a field (even first byte) and as text (odd).
    extra = [b"&#95;x0041_", b"&#x1F600;&#10;", b"_xD83D__xDE00_", b'a,"b"', b"&#4294967361;", b"x &amp y"]
    for index, run in enumerate(sorted(runs | set(extra))):
        write("csv_field", f"run{index:03}", bytes([index % 2]) + run)

    # Known departures from the documented behaviour: they pass the targets'
    # checks as they stand and fail them under SHEETMILL_FUZZ_STRICT=1.
    for target, name, data in KNOWN_DEPARTURES:
        write(target, name, data)

    # parallel: generated worksheets (odd first byte) from a few byte patterns.
    for index, pattern in enumerate([bytes(range(256)), bytes(range(255, -1, -1)), b"\x01\x07" * 64, os.urandom(0)]):
        write("parallel", f"generated{index}", bytes([1 + 2 * (index % 3)]) + pattern)

    total = sum(p.stat().st_size for p in CORPUS.rglob("*") if p.is_file())
    print(f"{sum(1 for p in CORPUS.rglob('*') if p.is_file())} files, {total // 1024} KiB in {CORPUS}")


if __name__ == "__main__":
    main()
