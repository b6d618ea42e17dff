"""Fast xlsx to CSV conversion.

``open(source)`` reads a workbook once and returns a ``Workbook`` whose
sheets convert to CSV bytes (``convert``) or into a file (``convert_to``);
the free functions ``convert``, ``convert_to`` and ``sheets`` do the same for
one call. ``read_arrow`` hands a sheet to DataFrame libraries as a typed Arrow
stream. A source is a path, the workbook's bytes, or a binary file object.
``python -m sheetmill`` and the ``sheetmill`` command convert files from the
shell.
"""

from ._errors import LimitExceeded, OutputTooLarge, WorkbookError
from ._arrow import ArrowTable
from ._open import Workbook, convert, convert_to, open, read_arrow, sheets
from ._workbook import Sheet

# The only place the version is written: the build reads it from this line.
__version__ = "0.1.0"

__all__ = [
    "ArrowTable",
    "LimitExceeded",
    "OutputTooLarge",
    "Sheet",
    "Workbook",
    "WorkbookError",
    "__version__",
    "convert",
    "convert_to",
    "open",
    "read_arrow",
    "sheets",
]
