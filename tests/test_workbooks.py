"""Whole workbooks from real writers, checked cell by cell against openpyxl."""

from __future__ import annotations

import csv
import datetime
import io
import math
import random
import zipfile

import openpyxl
import pytest
import xlsxwriter
from openpyxl.utils.datetime import to_excel

import _sheetmill
import _sheetmill_testing as core
from workbooks import sheet_xml, sst_xml, workbook_bytes

TEXTS = ["plain", "comma, inside", 'say "hi"', "fish & chips", "<tag>", "two\nlines",
         "Zürich", "東京", "emoji 😀", " padded ", "'quoted'", "tab\there", "="]


def rows_of(csv_bytes: bytes) -> list[list[str]]:
    return list(csv.reader(io.StringIO(csv_bytes.decode("utf-8"), newline="")))


def expected_from_openpyxl(path) -> list[list[str]]:
    """openpyxl's cached values, written the way the converter writes them."""
    book = openpyxl.load_workbook(path, data_only=True)
    sheet = book.worksheets[0]
    rows = []
    for row in sheet.iter_rows():
        fields = []
        for cell in row:
            v = cell.value
            if v is None:
                fields.append("")
            elif isinstance(v, bool):
                fields.append("TRUE" if v else "FALSE")
            elif isinstance(v, (datetime.datetime, datetime.date)):
                fields.append(repr(to_excel(v)))
            else:
                fields.append(v if isinstance(v, str) else repr(v))
        while fields and fields[-1] == "":
            fields.pop()
        if fields:
            rows.append(fields)
    return rows


def assert_same_cells(ours: list[list[str]], theirs: list[list[str]]):
    ours = [r[: max((i + 1 for i, f in enumerate(r) if f), default=0)] for r in ours]
    ours = [r for r in ours if r]
    assert len(ours) == len(theirs)
    for line, (a, b) in enumerate(zip(ours, theirs)):
        assert len(a) == len(b), (line, a, b)
        for column, (x, y) in enumerate(zip(a, b)):
            try:
                # dates come back through a datetime, a last bit may differ
                same = math.isclose(float(x), float(y), rel_tol=1e-15)
            except ValueError:
                same = x == y
            assert same, (line, column, x, y)


def write_with_xlsxwriter(path, constant_memory: bool):
    rng = random.Random(7)
    book = xlsxwriter.Workbook(str(path), {"constant_memory": constant_memory, "strings_to_numbers": False})
    sheet = book.add_worksheet()
    date = book.add_format({"num_format": "yyyy-mm-dd hh:mm"})
    bold = book.add_format({"bold": True})
    for r in range(300):
        if r % 17 == 5:
            continue  # rows missing from the sheet
        sheet.write_number(r, 0, r)
        sheet.write_number(r, 1, rng.uniform(-1e6, 1e6))
        sheet.write_string(r, 2, TEXTS[r % len(TEXTS)])
        sheet.write_boolean(r, 3, r % 3 == 0)
        sheet.write_datetime(r, 4, datetime.datetime(2020, 1, 1) + datetime.timedelta(hours=7 * r), date)
        sheet.write_formula(r, 5, f"=A{r + 1}*2", None, r * 2)
        sheet.write_formula(r, 6, f'=C{r + 1}&"!"', None, TEXTS[r % len(TEXTS)] + "!")
        if r % 4 == 0:
            sheet.write_rich_string(r, 8, "rich ", bold, "bold, ", "text")
        if r % 5 == 0:
            sheet.write_number(r, 12, 1e-7 * r)
    book.close()


@pytest.mark.parametrize("constant_memory", [False, True], ids=["shared strings", "inline strings"])
def test_xlsxwriter_workbook_matches_openpyxl(tmp_path, constant_memory):
    path = tmp_path / "book.xlsx"
    write_with_xlsxwriter(path, constant_memory)
    assert_same_cells(rows_of(_sheetmill.convert(path)), expected_from_openpyxl(path))


@pytest.mark.parametrize("constant_memory", [False, True], ids=["shared strings", "inline strings"])
def test_escaped_characters_round_trip_through_xlsxwriter(tmp_path, constant_memory):
    # XlsxWriter escapes what Excel would misread (a literal "_x0041_") and
    # control characters as _xHHHH_; openpyxl does not decode these, so the
    # originals are the reference here.
    texts = ["_x0041_ literal", "carriage\rreturn", "bell\x07", "_x005F_", "snake_case", "a_x"]
    path = tmp_path / "escapes.xlsx"
    book = xlsxwriter.Workbook(str(path), {"constant_memory": constant_memory})
    sheet = book.add_worksheet()
    for r, text in enumerate(texts):
        sheet.write_string(r, 0, text)
    book.close()
    assert rows_of(_sheetmill.convert(path)) == [[t] for t in texts]


def test_openpyxl_workbook_matches_openpyxl(tmp_path):
    book = openpyxl.Workbook()
    sheet = book.active
    for r in range(1, 200):
        sheet.cell(r, 1, r * 1.5)
        sheet.cell(r, 2, TEXTS[r % len(TEXTS)])
        sheet.cell(r, 3, r % 2 == 0)
        sheet.cell(r, 5, datetime.date(2024, 2, 29) + datetime.timedelta(days=r))
        if r % 3:
            sheet.cell(r, 7, -r)
    sheet.cell(250, 2, "after a gap")
    book.create_sheet("second").cell(1, 1, "not read")
    path = tmp_path / "openpyxl.xlsx"
    book.save(path)
    assert_same_cells(rows_of(_sheetmill.convert(path)), expected_from_openpyxl(path))


def test_large_workbook_is_exact_for_any_worker_count(tmp_path):
    words = ["alpha", "beta, gamma", 'q"uote', "x&amp;y", "ünï"]
    decoded = ["alpha", '"beta, gamma"', '"q""uote"', "x&y", "ünï"]
    rows, lines = [], []
    for i in range(1, 200_001):
        rows.append(f'<row r="{i}"><c r="A{i}"><v>{i}</v></c><c r="B{i}" t="s"><v>{i % 5}</v></c>'
                    f'<c r="D{i}" t="b"><v>{i & 1}</v></c><c r="E{i}"><f>A{i}/4</f><v>{i / 4}</v></c></row>')
        lines.append(f"{i},{decoded[i % 5]},,{'TRUE' if i & 1 else 'FALSE'},{i / 4}\n")
    expected = "".join(lines).encode()
    data = workbook_bytes(sheet_xml("".join(rows)), sst_xml([f"<t>{w}</t>" for w in words]))
    for workers in (1, 2, 3, 7, 16):
        assert core.convert_archive(data, workers) == expected, workers
    path = tmp_path / "large.xlsx"
    path.write_bytes(data)
    assert _sheetmill.convert(path) == expected


def test_stored_members_convert_like_deflated_ones():
    sheet = sheet_xml('<row><c t="s"><v>0</v></c><c><v>1</v></c></row>')
    shared = sst_xml(["<t>stored text, long enough to be parsed</t>"])
    deflated = core.convert_archive(workbook_bytes(sheet, shared), 2)
    assert core.convert_archive(workbook_bytes(sheet, shared, zipfile.ZIP_STORED), 2) == deflated
    assert deflated == b'"stored text, long enough to be parsed",1\n'
