"""Fast xlsx to CSV conversion: the native core of sheetmill."""

import os

def convert(path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> bytes:
    """Convert the first worksheet of an xlsx file to CSV bytes.

    Reads the archive member xl/worksheets/sheet1.xml and returns its rows as
    UTF-8 CSV text, one line per row element, each line ended by LF. Numbers
    are written as stored (no number formats), dates as serial numbers,
    booleans as TRUE/FALSE, formulas as their cached value, shared and inline
    strings decoded. A field is quoted only when it holds a comma, double
    quote, CR or LF, with inner quotes doubled. Rows missing from the sheet
    give no line and lines are not padded to a common width.

    The interpreter lock is released while the archive is decompressed and
    scanned, so calls from several threads run in parallel.

    Raises:
        RuntimeError: "cannot open <path>", "read error",
            "sheet1.xml not found" or "decompress failed".
        ValueError: the file cannot be sized (a pipe or other stream).
        TypeError: `path` is not a path.
        MemoryError: the result does not fit in memory.
    """
