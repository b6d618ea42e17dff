"""The package's bounds on what it reads from a workbook, in one place.

Each bound sits far above what real workbooks hold (Excel's own limits where
it has them), so only a file built to exhaust time or memory reaches one, and
the error then names the bound. The worksheet and the shared strings are
bounded by the native core (shared strings, rows, the worksheet root); these
are the bounds of the package's own reading: the small metadata parts read
with expat and what is taken from them.
"""

from __future__ import annotations

from typing import Final

__all__ = [
    "FORMAT_CODE_CHARACTERS",
    "METADATA_DEPTH",
    "METADATA_ELEMENTS",
    "METADATA_PART_BYTES",
    "METADATA_RUN_BYTES",
    "METADATA_SECONDS",
    "SHEETS",
    "TRANSCODED_PART_BYTES",
]

# The inflated size of one metadata part (relationships, workbook, styles).
# Excel caps a workbook at 64,000 cell formats, which puts its largest styles
# part at a few MiB; the stated size is checked before anything is inflated.
METADATA_PART_BYTES: Final = 64 << 20

# Elements of any kind in one metadata part. A styles part at Excel's cap of
# 64,000 cell formats, with their alignment and protection children, the
# cell-style records and the differential formats, holds well under a
# million. expat with the reader's handlers passes 1.5 to 2.5 million
# elements a second.
METADATA_ELEMENTS: Final = 2_000_000

# Nesting depth of one metadata part. Real parts nest less than 12 deep
# (extension lists included); expat keeps a frame per open element.
METADATA_DEPTH: Final = 256

# Bytes from one '<' to the next in a metadata part: the longest start tag
# with its attributes, or text. expat holds a whole start tag, at a few
# hundred bytes of memory per attribute, before the reader sees it. Real
# parts have tags of a few hundred bytes and text no longer than a defined
# name's formula (Excel's formulas stop at 8,192 characters).
METADATA_RUN_BYTES: Final = 1 << 20

# Wall time for all the metadata parts that one call reads, and the number
# format codes it classifies. A real workbook's take milliseconds.
METADATA_SECONDS: Final = 5.0

# Sheets listed by one workbook. Excel sets no number (memory is the bound);
# the largest real workbooks hold hundreds.
SHEETS: Final = 100_000

# Characters in one number format code. Excel refuses a code longer than
# 255 characters.
FORMAT_CODE_CHARACTERS: Final = 4_096

# The inflated size of a worksheet or shared-strings part in an encoding the
# native core does not read (anything but UTF-8, UTF-16, ISO-8859-1, US-ASCII
# and windows-1252), which Python's codecs decode whole: the part, its text
# and its UTF-8 are held at once, 3 to 6 times this at most. Such parts are
# rare (no common writer makes them) and small.
TRANSCODED_PART_BYTES: Final = 128 << 20
