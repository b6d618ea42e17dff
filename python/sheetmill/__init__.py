"""Fast xlsx to CSV conversion.

``convert(path)`` returns the first worksheet of an .xlsx file as CSV bytes;
``python -m sheetmill`` and the ``sheetmill`` command convert files from the
shell.
"""

from _sheetmill import convert

__all__ = ["convert"]
