"""The converters measured, and the code each Python one runs in its child.

`python peers.py TOOL FILE.xlsx OUT.csv` converts one workbook the way a user
of that library would write it; only the library that TOOL needs is imported,
so every child pays its own import cost and nothing else (which is also why
this module imports so little at the top).
"""

import csv
import sys
import time


# ---------------------------------------------------------------------------
# The conversions, run inside each fresh child process


def convert_sheetmill(xlsx: str, out: str) -> None:
    import _sheetmill

    start = time.perf_counter()
    data = _sheetmill.convert(xlsx)
    # Read by the parent to show how much of the child's time is convert()
    # itself rather than interpreter start-up and writing the file.
    print(f"convert_seconds={time.perf_counter() - start:.6f}", file=sys.stderr)
    with open(out, "wb") as handle:
        handle.write(data)


def convert_calamine(xlsx: str, out: str) -> None:
    from python_calamine import CalamineWorkbook

    sheet = CalamineWorkbook.from_path(xlsx).get_sheet_by_index(0)
    with open(out, "w", newline="", encoding="utf-8") as handle:
        csv.writer(handle).writerows(sheet.iter_rows())


def convert_polars(xlsx: str, out: str) -> None:
    import polars

    polars.read_excel(xlsx, sheet_id=1, engine="calamine").write_csv(out)


def convert_pandas(xlsx: str, out: str) -> None:
    import pandas

    frame = pandas.read_excel(xlsx, sheet_name=0, header=None, engine="calamine")
    frame.to_csv(out, index=False, header=False)


def convert_openpyxl(xlsx: str, out: str) -> None:
    import openpyxl

    book = openpyxl.load_workbook(xlsx, read_only=True, data_only=True)
    with open(out, "w", newline="", encoding="utf-8") as handle:
        csv.writer(handle).writerows(book.worksheets[0].iter_rows(values_only=True))
    book.close()


def convert_xlsx2csv(xlsx: str, out: str) -> None:
    from xlsx2csv import Xlsx2csv

    Xlsx2csv(xlsx, outputencoding="utf-8").convert(out, sheetid=1)


CONVERSIONS = {
    "sheetmill": convert_sheetmill,
    "calamine": convert_calamine,
    "polars": convert_polars,
    "pandas": convert_pandas,
    "openpyxl": convert_openpyxl,
    "xlsx2csv": convert_xlsx2csv,
}


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] not in CONVERSIONS:
        sys.exit(f"usage: peers.py {{{','.join(CONVERSIONS)}}} FILE.xlsx OUT.csv")
    CONVERSIONS[sys.argv[1]](sys.argv[2], sys.argv[3])
