"""Fast xlsx to CSV conversion.

``convert(source)`` returns a worksheet of an .xlsx workbook (a path or a
binary file object) as CSV bytes, ``convert_to(source, destination)`` writes
it to a file, and ``sheets(source)`` lists the workbook's sheets;
``python -m sheetmill`` and the ``sheetmill`` command convert files from the
shell.
"""

from ._library import OutputTooLarge, convert, convert_to, sheets
from ._workbook import Sheet

# The only place the version is written: the build reads it from this line.
__version__ = "0.1.0"

__all__ = ["OutputTooLarge", "Sheet", "__version__", "convert", "convert_to", "sheets"]
